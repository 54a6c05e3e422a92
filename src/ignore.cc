// ignore.cc — ignore rules: reads them from text and from a repository's .kolvignore, and
// tells whether they leave out a path. A directory left out is never entered, so nothing below
// it comes back, whatever a later rule says.
#include "ignore.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util.h"

namespace {

// The file at a repository's root that holds its rules. Like every hidden name it is never
// recorded: each side keeps its own, and its rules reach the other side in the snapshot.
const char IGNORE_FILE[] = ".kolvignore";

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// The length of the line S of N bytes once its trailing blanks are cut: a blank behind an odd
// number of backslashes is escaped and stays.
size_t cut_blanks(const char *s, size_t n) {
    while (n > 0 && is_blank(s[n - 1])) {
        size_t slashes = 0;
        while (slashes < n - 1 && s[n - 2 - slashes] == '\\')
            slashes++;
        if (slashes % 2 == 1)
            break;
        n--;
    }
    return n;
}

void add_line(kolv_ignore *ig, const char *s, size_t n) {
    n = cut_blanks(s, n);
    if (n == 0 || s[0] == '#')
        return;
    ignore_rule r{};
    std::string line(s, n), p = line;
    if (p[0] == '!') {
        r.negate = true;
        p.erase(0, 1);
    }
    while (!p.empty() && p.back() == '/') {
        r.dir_only = true;
        p.pop_back();
    }
    size_t lead = p.find_first_not_of('/');
    if (lead != 0) {
        r.anchored = true;
        p.erase(0, lead == std::string::npos ? p.size() : lead);
    }
    if (p.empty())
        return;
    if (p.find('/') != std::string::npos)
        r.anchored = true;
    r.pattern = p;
    ig->rules.push_back(r);
    ig->text += line;
    ig->text += '\n';
}

void refuse(const char *why) {
    std::fprintf(stderr, "Refusing to read <%s>: %s\n", IGNORE_FILE, why);
}

}  // namespace

void ignore_add_text(kolv_ignore *ig, const char *text, size_t len) {
    size_t start = 0;
    for (size_t i = 0; i <= len; i++) {
        if (i == len || text[i] == '\n' || text[i] == '\0') {
            add_line(ig, text + start, i - start);
            start = i + 1;
        }
    }
}

void ignore_add_patterns(kolv_ignore *ig, char *const *patterns, unsigned count) {
    for (unsigned i = 0; i < count; i++)
        ignore_add_text(ig, patterns[i], std::strlen(patterns[i]));
}

int ignore_read_file(kolv_ignore *ig, int dir) {
    struct stat st;
    std::string text;
    int r = -1;
    // Not blocking: a FIFO put there is refused below, never waited on.
    int fd = openat(dir, IGNORE_FILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return 0;
        if (errno == ELOOP)
            refuse("not a regular file");
        else
            std::fprintf(stderr, "open(\"%s\"): %s\n", IGNORE_FILE, std::strerror(errno));
        return -1;
    }
    if (fstat(fd, &st) != 0) {
        std::fprintf(stderr, "stat(%s) failed: %s\n", IGNORE_FILE, std::strerror(errno));
        goto finish;
    }
    if (!S_ISREG(st.st_mode)) {
        refuse("not a regular file");
        goto finish;
    }
    // One byte more than may be read tells a file that grew past the limit since fstat.
    text.resize(IGNORE_FILE_MAX + 1);
    {
        ssize_t n = st.st_size > IGNORE_FILE_MAX ? -2 : loop_read(fd, text.data(), text.size());
        if (n == -1) {
            std::fprintf(stderr, "read(\"%s\"): %s\n", IGNORE_FILE, std::strerror(errno));
            goto finish;
        }
        if (n < 0 || static_cast<size_t>(n) > IGNORE_FILE_MAX) {
            char why[64];
            std::snprintf(why, sizeof why, "more than %u bytes", IGNORE_FILE_MAX);
            refuse(why);
            goto finish;
        }
        ignore_add_text(ig, text.data(), static_cast<size_t>(n));
    }
    r = 0;
finish:
    close(fd);
    return r;
}

bool ignore_path(const kolv_ignore *ig, const char *path, bool is_dir) {
    const char *slash = std::strrchr(path, '/');
    const char *base = slash ? slash + 1 : path;
    bool out = false;
    for (const ignore_rule &r : ig->rules) {
        // Only a rule that would turn the verdict can change it.
        if ((r.dir_only && !is_dir) || out != r.negate)
            continue;
        if (fnmatch(r.pattern.c_str(), r.anchored ? path : base, FNM_PATHNAME) == 0)
            out = !r.negate;
    }
    return out;
}

bool ignore_name(const kolv_ignore *ig, const char *name) {
    if (ig->rules.empty())
        return false;
    std::string dir;
    for (const char *s = std::strchr(name, '/'); s; s = std::strchr(s + 1, '/')) {
        dir.assign(name, static_cast<size_t>(s - name));
        if (ignore_path(ig, dir.c_str(), true))
            return true;
    }
    return ignore_path(ig, name, false);
}
