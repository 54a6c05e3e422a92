// cleanup.h — removes kolv's own data from a repository, by --cleanup-level.
#pragma once

int cleanup(const char *root);   // 0, or -1 after the first failure
