// inject_test.cc — one file system call made to fail (ENOSPC, EIO or EACCES) at every point, or
// a dense sample of points, of update, makepatch, merge and forget. Each run must end with
// status 1 and a message, the snapshot or output as it was, nothing lost, no descriptor left
// open and nothing left in the temporary directory. The few failures the program survives by
// design are listed below with the reason; a run that survives one must give the full result.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "faults.h"

namespace {

// The kinds of call made to fail, and how many points of each kind a scenario tries at most.
const char *const kKinds[] = {"write", "link",     "unlink",  "rename", "open",  "mmap",
                              "truncate", "fallocate", "mkdir", "rmdir",  "msync", "sync",
                              "close", "read",      "stat",    "readdir"};
const long kPointsPerKind = 40;
const char *const kErrors[] = {"ENOSPC", "EIO", "EACCES"};

// A failed call: "kind function what", as the injection library describes it.
struct Failed {
    std::string kind, detail, err;
    long index = 0;   // its number among all calls of the run
};

int errno_of(const std::string &name) {
    return name == "ENOSPC" ? ENOSPC : name == "EIO" ? EIO : EACCES;
}

bool starts(const std::string &s, const std::string &head) {
    return s.compare(0, head.size(), head) == 0;
}

bool has(const std::string &s, const std::string &part) {
    return s.find(part) != std::string::npos;
}

bool ends(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool is_directory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string dir_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Why the program may survive the failure F of a call made before its result was complete,
// or null when it must not.
const char *survivable(const Scratch &s, const ft::Scenario &sc, const Failed &f) {
    if (has(f.detail, "@libdb"))
        return "the database library retries a failed call or does it another way (pread and "
               "pwrite are redone with lseek, read and write; an open that failed for want of "
               "space is repeated)";
    if (f.kind == "mmap")
        return "a mapping only speeds up a transfer that also works with reads and writes";
    if (starts(f.detail, "copy_file_range@"))
        return "a copy within the kernel only speeds up a transfer that is made again through "
               "memory where it fails, and a real fault fails that one too";
    if (has(f.detail, ":unnamed@"))
        return "without an unnamed file in the output's directory the output is written "
               "under its temporary name";
    if (f.detail == "opendir@kolv " + dir_of(sc.target) ||
        (f.kind == "readdir" && ends(f.detail, " " + s.path("w/" + dir_of(sc.target)))))
        return "the search for what killed saves left beside the output is best effort";
    if (starts(f.detail, "mkdir@kolv ") &&
        is_directory(s.path(sc.pristine + "/" + f.detail.substr(11))))
        return "the directories of a repository's own files are made where missing, and one "
               "that exists already needs nothing";
    if (starts(f.detail, "close:read@kolv "))
        return "nothing written through a descriptor that was only read can be lost";
    if (ends(f.detail, "/.kolv/snapshot-id"))
        return "the record beside a repository's snapshot only spares the next open the "
               "verification of its tables: without a record that matches, they are verified";
    if (starts(f.detail, "fstat64@kolv ") && ends(f.detail, ".kolv"))
        return "a package input that cannot be examined is read as a stream";
    if (starts(f.detail, "access@kolv ") && f.detail[12] != '/')
        return "whether a repository file can be read is only asked to spare the digest cache "
               "an open; when the question fails the file is opened and read";
    if (f.detail == "mkdir@kolv " + dir_of(sc.target) + "/trash")
        return "the trash is made again before the first file is moved into it";
    if (f.detail == "unlinkat@kolv " + dir_of(sc.target) + "/trash")
        return "the last rmdir of the trash only takes away a trash kept empty; without "
               "--keep-trash the trash is gone already";
    const std::string stat_call = "fstatat64@kolv ", read_call = "openat64:read@kolv ";
    bool repository_stat = starts(f.detail, stat_call) && f.detail[stat_call.size()] != '/';
    if (repository_stat && !sc.saves &&
        !s.exists(sc.pristine + "/" + f.detail.substr(stat_call.size())))
        return "a name that cannot be looked at counts as absent, which it is; making it "
               "fails if it is there after all";
    bool repository_open = starts(f.detail, read_call) && f.detail[read_call.size()] != '/';
    bool repository_fstat = starts(f.detail, "fstat64@kolv ") && has(f.detail, s.path("w/"));
    if ((repository_stat || repository_open || repository_fstat) && !sc.saves)
        return "whether a destination holds the content already only spares a copy; when "
               "that cannot be seen, the content is copied";
    if (sc.args[0] == "--remember" && f.detail == "stat64@kolv " + sc.args.back())
        return "whether a forget argument is a directory only decides where --local-temp "
               "puts the temporary files";
    if (f.detail == "access@kolv /proc/self/fd")
        return "without the descriptor directory an unnamed file cannot be named later: the "
               "copy is written under its own name";
    if (f.kind == "stat" && !sc.saves && ends(f.detail, "/.kolv/md-cache"))
        return "the digest cache only spares the merge reading the files it checks";
    if (starts(f.detail, "stat64@kolv ") && has(f.detail, s.path("tmp/pkg")))
        return "the size of a table file only tunes the database library's cache (the stat that "
               "looks for an empty table file fails the run)";
    return nullptr;
}

// What is wrong with the run R in which the call F failed, or empty when nothing is. DONE is
// the number of the call after which the command's result was complete (the rename of the
// new file onto the target, the removal of the trash).
std::string judge(const Scratch &s, const ft::Scenario &sc, const ft::Expected &e,
                  const ft::Run &r, const Failed &f, long done,
                  std::map<std::string, long> *survived) {
    if (!r.report.leaks.empty())
        return "descriptor left open: " + r.report.leaks[0];
    if (auto t = ft::no_strays(s); !t)
        return t.message();
    if (r.result.status == 0) {
        // After the result is complete only the clean-up can fail; it says so, and what it
        // could not remove stays in the temporary directory.
        // A package's removal reports the files it cannot delete and goes on; they stay in
        // the temporary directory.
        bool removal =
            (f.kind == "unlink" || f.kind == "rmdir") && has(f.detail, s.path("tmp/pkg"));
        bool cleanup = (f.index > done || removal) && !r.result.err.empty();
        const char *why = cleanup ? "clean-up that reports what it cannot remove"
                                  : survivable(s, sc, f);
        if (!why)
            return "failure reported as success";
        if (!cleanup && !s.no_temporary_left())
            return "temporary files left";
        ++(*survived)[why];
        if (auto t = ft::target_old_or_new(s, sc, e); !t)
            return t.message();
        if (sc.saves && ft::bytes(s, "w/" + sc.target) == e.old_target)
            return "nothing saved";
        if (s.files("w/" + sc.repo) != e.tree)
            return "files unlike those of a clean run";
        return "";
    }
    if (r.result.status != 1)
        return "unexpected status";
    if (r.result.err.empty())
        return "no message";
    if (r.result.err.find(std::strerror(errno_of(f.err))) == std::string::npos)
        return "the message does not name the error";
    if (!s.no_temporary_left())
        return "temporary files left";
    if (auto t = ft::target_unchanged(s, sc, e); !t)
        return t.message();
    if (auto t = ft::nothing_lost(s, sc, e); !t)
        return t.message();
    return "";
}

// The number of the call after which the result of the command traced in TRACE is complete.
long completion(const ft::Scenario &sc, const std::vector<ft::Call> &trace) {
    long done = 0;
    for (const auto &c : trace) {
        if (sc.saves && c.kind == "rename" && has(c.detail, " -> " + sc.target))
            done = c.n;
        if (!sc.saves && c.kind == "rmdir" && has(c.detail, "/.kolv/trash"))
            done = c.n;
    }
    return done;
}

// The "function@caller what" of the call that failed, out of the report's "N kind detail".
std::string failed_detail(const std::string &fault) {
    size_t a = fault.find(' ');
    size_t b = a == std::string::npos ? a : fault.find(' ', a + 1);
    return b == std::string::npos ? "" : fault.substr(b + 1);
}

// Makes each of the scenario's calls of each kind fail in turn. Returns the number of runs in
// which a call failed.
long failure_trials(const Scratch &s, const ft::Scenario &sc) {
    ft::Expected e = ft::reference(s, sc);
    const long done = completion(sc, e.trace);
    EXPECT_GT(done, 0);
    long trials = 0;
    std::map<std::string, long> survived;   // by reason
    for (const char *kind : kKinds) {
        std::vector<ft::Call> calls = ft::of_kinds(e.trace, kind);
        long total = static_cast<long>(calls.size());
        for (long n : ft::spread(total, kPointsPerKind)) {
            Failed f{kind, calls[n - 1].detail, kErrors[n % 3], calls[n - 1].n};
            // The library waits two seconds before it repeats an open that failed for want of
            // space; such runs only show the repeat, so its opens fail otherwise.
            if (f.kind == "open" && has(f.detail, "@libdb") && f.err == "ENOSPC")
                f.err = "EIO";
            // The database library does not survive a failing close: it closes again and then
            // crashes (Berkeley DB 5.3, __os_closehandle called from __fop_file_setup). Its
            // closes are left out; the program's own are not.
            if (f.kind == "close" && has(f.detail, "@libdb"))
                continue;
            ft::reset(s, sc.pristine, "w");
            ft::Run r = ft::run(s, "w", sc.args, ft::Fault{"fail", n, kind, f.err});
            if (!r.report.written) {
                ADD_FAILURE() << kind << " " << n << ": no report, status " << r.result.status
                              << ": " << r.result.err;
                return trials;
            }
            if (r.report.fault.empty()) {
                // Fewer calls than counted, near the end of the run: no failure happened.
                EXPECT_GT(n, total * 9 / 10) << kind << " " << n << ": " << r.result.err;
                continue;
            }
            // Threads of the program may make their calls of a kind in another order than in
            // the reference run: the call judged is the one that failed.
            f.detail = failed_detail(r.report.fault);
            trials++;
            std::string verdict = judge(s, sc, e, r, f, done, &survived);
            if (!verdict.empty()) {
                ADD_FAILURE() << kind << " " << n << " of " << total << " failed with " << f.err
                              << " (" << r.report.fault << "): " << verdict << "; status "
                              << r.result.status << ", stderr: " << r.result.err;
                if (!getenv("KOLV_FAULT_SURVEY"))
                    return trials;
            }
        }
    }
    long total = 0;
    for (const auto &[why, n] : survived)
        total += n;
    std::printf("%ld failures injected, %ld survived by design\n", trials, total);
    for (const auto &[why, n] : survived)
        std::printf("  %ld: %s\n", n, why.c_str());
    return trials;
}

struct InjectCase {
    const char *name;
    const char *scenario;   // as ft::scenario knows it
};

// Each scenario is a test of its own, so that they run side by side.
const InjectCase kInjectCases[] = {
    {"Update", "update"},
    {"Makepatch", "makepatch"},
    {"MakepatchCompressed", "makepatch-compressed"},
    {"MergePatch", "merge-patch"},
    {"MergePatchCopying", "merge-patch-copying"},
    {"MergeRepository", "merge-repository"},
    {"MergeIntoAnEmptyRepository", "merge-into-empty"},
    {"Forget", "forget"},
};

void PrintTo(const InjectCase &c, std::ostream *os) {
    *os << c.name;
}

class InjectedFailure : public ::testing::TestWithParam<InjectCase> {};

TEST_P(InjectedFailure, FailsCleanlyOrGivesTheFullResult) {
    Scratch s;
    const ft::Scenario sc = ft::scenario(GetParam().scenario);
    ft::build_states(s, sc.pristine);
    EXPECT_GT(failure_trials(s, sc), 200);
}

INSTANTIATE_TEST_SUITE_P(Fail, InjectedFailure, ::testing::ValuesIn(kInjectCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
