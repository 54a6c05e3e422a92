// snapshot_fuzz.cc — feeds arbitrary bytes to the snapshot reader as a snapshot file and runs
// the read-only commands on what opens: info, history, dump, list in every combination of its
// options, and the diff and its listing against a small fixed snapshot in both directions and
// against itself. Both contexts are freed at the end of every run.
#include <cstdint>
#include <cstring>
#include <string>

#include "cmdline.h"
#include "context.h"
#include "dbstruct.h"
#include "diff.h"
#include "dump.h"
#include "fuzz_support.h"
#include "history.h"
#include "info.h"
#include "list.h"
#include "md5.h"
#include "table.h"
#include "update.h"

namespace {

// The fixed snapshot: names and contents of the seed repositories, some equal, some changed,
// some deleted on one side, at times around those of the seeds, so that every row of the diff
// decision can be reached.
struct fixed_entry {
    const char *name;
    const char *content;
    uint32_t first_seen, last_seen;
};

const fixed_entry fixed_entries[] = {
    {"notes.txt", "alpha\n", 1, 1},
    {"notes.txt", "alpha, edited elsewhere\n", 2, 3},
    {"docs/readme", "read me\n", 1, 3},
    {"src/main.c", "int main() { return 0; }\n", 1, 3},
    {"src/util.c", "int util;\n", 1, 2},
    {"dup1", "same\n", 1, 3},
    {"empty", "", 2, 3},
    {"new/deep/file", "other content\n", 3, 3},
    {"only-here", "fixed only\n", 1, 3},
    {"dir1/file-with-a-longer-name-1.txt", "content 1\n", 1, 3},
};
const uint32_t fixed_times[] = {1797000000u, 1797799184u, 1800000000u};

// Builds the fixed snapshot into path("fixed.kolv"). Every run opens it anew, so that nothing
// of the library's stays allocated between runs (the leak checker cannot follow the offsets
// the library keeps instead of pointers).
void build_fixed() {
    kolv_db_context *c = db_context_open(nullptr, 1);
    if (!c)
        fuzz::fail("the fixed snapshot cannot be made");
    for (const fixed_entry &e : fixed_entries) {
        kolv_name name;
        std::memset(&name, 0, sizeof name);
        std::strncpy(name.path, e.name, sizeof name.path - 1);
        kolv_md md;
        md5_state_t st;
        md5_init(&st);
        md5_append(&st, reinterpret_cast<const md5_byte_t *>(e.content),
                   static_cast<int>(std::strlen(e.content)));
        md5_finish(&st, md.digest);
        kolv_meta meta = {e.first_seen, e.last_seen};
        if (write_entry(c, &name, &md, &meta) != 0)
            fuzz::fail("the fixed snapshot cannot be filled");
    }
    for (uint32_t v = 1; v <= 3; ++v) {
        kolv_version key = {v};
        kolv_timestamp t = {fixed_times[v - 1]};
        if (dbput(c->db_version_timestamp, &key, sizeof key, &t, sizeof t, 0) != 1)
            fuzz::fail("the fixed snapshot's history cannot be filled");
    }
    c->version = 3;
    c->timestamp = fixed_times[2];
    if (db_context_save(c, fuzz::path("fixed.kolv").c_str()) != 0)
        fuzz::fail("the fixed snapshot cannot be saved");
    db_context_free(c);
}

void run_list_modes(kolv_db_context *c) {
    for (int mode = 0; mode < 16; ++mode) {
        args.show_by_md_flag = mode & 1;
        args.show_deleted_flag = (mode >> 1) & 1;
        args.show_times_flag = (mode >> 2) & 1;
        args.sort_flag = (mode >> 3) & 1;
        list(c);
    }
    args.show_by_md_flag = args.show_deleted_flag = args.show_times_flag = args.sort_flag = 0;
}

void run_diff(kolv_db_context *a, kolv_db_context *b) {
    if (kolv_diff *diff = make_diff(a, b)) {
        list_diff(a, b, diff, nullptr, nullptr);
        diff_free(diff);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::init();
    build_fixed();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::reset_args();
    const std::string &in = fuzz::write_input(data, size);
    kolv_db_context *fixed = db_context_open(fuzz::path("fixed.kolv").c_str(), 0);
    if (!fixed)
        fuzz::fail("the fixed snapshot cannot be opened");
    if (kolv_db_context *c = db_context_open(in.c_str(), 0)) {
        info(c);
        history(c);
        dump(c);
        run_list_modes(c);
        run_diff(c, fixed);
        run_diff(fixed, c);
        run_diff(c, c);
        db_context_free(c);
    }
    db_context_free(fixed);
    fuzz::end_run();
    return 0;
}
