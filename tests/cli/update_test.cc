// update_test.cc — `kolv --update` end to end: what a run records and saves, how several
// directories, a named snapshot file and a snapshot from another host are handled, and that a
// failing run leaves the saved snapshot as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <db.h>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "context.h"
#include "scratch.h"
#include "snapshot_fixture.h"

namespace {

// The expected --info text for a snapshot of VERSION whose tables hold COUNTS records, in the
// order of the info listing; the timestamp line is taken from OUT, rendered anew and compared.
std::string info_text(const std::string &out, unsigned version, const std::vector<int> &counts) {
    const char *labels[] = {"id_meta",       "md_nrecno",         "nrecno_md",
                            "nrecno_lastmd", "md_lastnrecno",     "version_timestamp",
                            "nrecno_name",   "nhash_nrecno"};
    std::string ts;
    size_t p = out.find("Timestamp: ");
    if (p != std::string::npos) {
        time_t t = static_cast<time_t>(std::strtoul(out.c_str() + p + 11, nullptr, 10));
        ts = "Timestamp: " + std::to_string(t) + "; " + asctime(localtime(&t));
    }
    std::string s = "Origin: " + host_name() + "\n" + ts + "Version: " + std::to_string(version) +
                    "\n";
    for (size_t i = 0; i < 8; i++)
        s += std::string("Database ") + labels[i] + ": Database contains " +
             std::to_string(counts[i]) + " records\n";
    return s;
}

// ERR without the package layer's verbose notes on the items it reads and writes.
std::string without_package_notes(const std::string &err) {
    std::string out;
    size_t p = 0;
    while (p < err.size()) {
        size_t nl = err.find('\n', p);
        std::string line = err.substr(p, nl == std::string::npos ? std::string::npos : nl - p + 1);
        p = nl == std::string::npos ? err.size() : nl + 1;
        bool note = (line.rfind("Reading ", 0) == 0 &&
                     line.find(" from package.\n") != std::string::npos) ||
                    (line.rfind("Writing ", 0) == 0 &&
                     line.find(" to package.\n") != std::string::npos);
        if (!note)
            out += line;
    }
    return out;
}

TEST(Update, RecordsATreeAndInfoCountsIt) {
    Scratch s;
    s.write("r/a", "same\n");
    s.write("r/b", "same\n");
    s.write("r/d/c", "other\n");
    s.write("r/.hidden", "not recorded\n");

    auto r = s.kolv({"--update", "r"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(s.exists("r/.kolv/current.kolv"));
    EXPECT_TRUE(s.exists("r/.kolv/md-cache"));
    EXPECT_TRUE(s.no_temporary_left());

    auto i = s.kolv({"--info", "r"});
    EXPECT_EQ(i.status, 0);
    EXPECT_EQ(i.out, info_text(i.out, 1, {3, 3, 3, 3, 2, 1, 3, 3}));
    EXPECT_EQ(i.err, "");

    // A second run over a changed tree: one edit adds a pair, nothing is ever removed.
    s.write("r/d/c", "edited\n");
    s.remove("r/a");
    ASSERT_EQ(s.kolv({"--update", "r"}).status, 0);
    i = s.kolv({"--info", "r"});
    EXPECT_EQ(i.out, info_text(i.out, 2, {4, 4, 4, 3, 3, 2, 3, 3}));
    EXPECT_TRUE(s.no_temporary_left());
}

TEST(Update, VerboseReportsEachFileAndTheVersion) {
    Scratch s;
    s.write("r/x", "x\n");
    const struct {
        const char *change;
        std::string err;
    } runs[] = {
        {"", "x: File is new\nWrote version 1.\n"},
        {"", "x: File still available\nWrote version 2.\n"},
        {"edit", "x: File is new\nWrote version 3.\n"},
        {"remove", "Wrote version 4.\n"},
        {"restore", "x: File reappeared\nWrote version 5.\n"},
    };
    for (const auto &k : runs) {
        SCOPED_TRACE(k.err);
        std::string change = k.change;
        if (change == "edit")
            s.write("r/x", "edited\n");   // another size: the cache cannot miss it
        else if (change == "remove")
            s.remove("r/x");
        else if (change == "restore")
            s.write("r/x", "x\n");
        std::vector<std::string> a = {"-v", "--update", "r"};
        if (change == "remove")   // the only file: the tree is then empty
            a.insert(a.begin(), "--allow-mass-delete");
        auto r = s.kolv(a);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(without_package_notes(r.err), k.err);
    }
    auto l = s.kolv({"--list", "--show-deleted", "--show-times", "--sort", "r"});
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.out, md5_hex("edited\n") + " x\t(deleted)\t(first-seen: 3; last-seen: 3)\n" +
                         md5_hex("x\n") + " x\t\t\t(first-seen: 5; last-seen: 5)\n");
    EXPECT_EQ(l.err, "");
}

// A tree emptied below its .kolv (a disk not mounted, a stray rm) is not recorded as the
// deletion of every file unless --allow-mass-delete says the files are really gone.
TEST(Update, EmptiedTreeIsRecordedOnlyWhenAllowed) {
    const struct {
        std::vector<std::string> files;
        std::string dir;
        std::string err;   // of the run without --allow-mass-delete
    } cases[] = {
        {{"a", "d/b", "d/e/c"}, "r",
         "Refusing to record an empty tree in r: its snapshot holds 3 files; pass "
         "--allow-mass-delete if they are really gone\n"},
        {{"only"}, "./r/",
         "Refusing to record an empty tree in ./r/: its snapshot holds 1 file; pass "
         "--allow-mass-delete if they are really gone\n"},
        {{}, "r", ""},   // nothing recorded before: nothing to lose
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        Scratch s;
        s.mkdir("r");
        for (const auto &f : c.files)
            s.write("r/" + f, f + "\n");
        ASSERT_EQ(s.kolv({"--update", "r"}).status, 0);
        for (const auto &f : c.files)
            s.remove("r/" + f.substr(0, f.find('/')));
        s.write("r/.hidden", "not recorded\n");
        const std::string before = s.listing();

        auto r = s.kolv({"--update", c.dir});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(s.no_temporary_left());
        if (c.err.empty()) {
            EXPECT_EQ(r.status, 0);
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(s.listing(), before);   // snapshot and cache as they were

        r = s.kolv({"--allow-mass-delete", "--update", c.dir});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        auto l = s.kolv({"--list", "--show-deleted", "--sort", "r"});
        std::string deleted;
        for (const auto &f : c.files)
            deleted += md5_hex(f + "\n") + " " + f + "\t(deleted)\n";
        EXPECT_EQ(l.out, deleted);
        // Recorded as gone, the files are no longer at stake.
        r = s.kolv({"--update", c.dir});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
    }
}

TEST(Update, StopsAtTheFirstArgumentThatIsNoDirectory) {
    Scratch s;
    s.write("d1/x", "1\n");
    s.write("f", "plain file\n");
    s.write("d2/y", "2\n");
    auto r = s.kolv({"--update", "d1", "f", "d2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "f is not a directory\n");
    EXPECT_TRUE(s.exists("d1/.kolv/current.kolv"));
    EXPECT_FALSE(s.exists("d2/.kolv"));
    EXPECT_EQ(s.read("f"), "plain file\n");

    auto l = s.kolv({"--list", "d1"});
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.out, md5_hex("1\n") + " x\t\t\n");
}

TEST(Update, CreatesTheHiddenDirectoryOfANewRepository) {
    Scratch s;
    s.write("r/x", "x\n");
    ASSERT_FALSE(s.exists("r/.kolv"));
    auto r = s.kolv({"--update", "r"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(s.exists("r/.kolv/current.kolv"));
    auto l = s.kolv({"--list", "r"});
    EXPECT_EQ(l.out, md5_hex("x\n") + " x\t\t\n");
}

TEST(Update, EmptyRepositoryGetsAVersion) {
    Scratch s;
    s.mkdir("r");
    ASSERT_EQ(s.kolv({"--update", "r"}).status, 0);
    auto h = s.kolv({"--history", "r"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out.substr(0, 5), "   1 ");
    EXPECT_EQ(h.out.find('\n'), h.out.size() - 1);   // one version only
    auto l = s.kolv({"--list", "--show-by-md", "r"});
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.out, "");
}

TEST(Update, NamedSnapshotFileIsReadAndWritten) {
    Scratch s;
    s.write("r/x", "x\n");
    ASSERT_EQ(s.kolv({"--update", "-S", "snap", "r"}).status, 0);
    auto r = s.kolv({"--update", "-S", "snap", "r"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(s.exists("snap"));
    EXPECT_FALSE(s.exists("r/.kolv/current.kolv"));
    auto l = s.kolv({"--list", "--show-times", "snap"});
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.out, md5_hex("x\n") + " x\t\t\t(first-seen: 1; last-seen: 2)\n");
}

TEST(Update, SnapshotFromAnotherHostAsksFirst) {
    const std::string prompt = "\rWARNING: Snapshot is not from local host! Continue? [N|y] \r";
    const std::string closed =
        "\rWARNING: Snapshot is not from local host! Continue? [N|y] "
        "no answer: standard input is closed\n\r";
    const struct {
        const char *label;
        std::vector<std::string> args;
        std::string in;
        int status;
        std::string err;
        bool updated;
    } cases[] = {
        {"empty answer", {"--update", "r"}, "\n", 1, prompt, false},
        {"no", {"--update", "r"}, "n\n", 1, prompt, false},
        {"end of input", {"--update", "r"}, "", 1, closed, false},
        {"yes", {"--update", "r"}, "y\n", 0, prompt, true},
        {"ignored", {"--ignore-origin", "--update", "r"}, "", 0, "", true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.label);
        Scratch s;
        s.write("r/x", "x\n");
        ASSERT_EQ(s.kolv({"--update", "r"}).status, 0);
        snapfix::set_origin(s, "r/.kolv/current.kolv", "elsewhere");
        std::string before = s.read("r/.kolv/current.kolv");
        s.write("r/y", "y\n");

        auto r = s.kolv(k.args, k.in);
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, k.err);
        EXPECT_TRUE(s.no_temporary_left());
        if (!k.updated) {
            EXPECT_EQ(s.read("r/.kolv/current.kolv"), before);
            continue;
        }
        auto i = s.kolv({"--info", "r"});
        EXPECT_EQ(i.out, info_text(i.out, 2, {2, 2, 2, 2, 2, 2, 2, 2}));
        // Now recorded as local: the next run asks nothing.
        auto again = s.kolv({"--update", "r"});
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.err, "");
    }
}

// Runs kolv in S as an unprivileged user when the tests run as root, so that permissions bite.
RunResult kolv_unprivileged(const Scratch &s, const std::vector<std::string> &a) {
    RunOptions opt;
    opt.env = {"TMPDIR=" + s.path("tmp")};
    opt.cwd = s.root;
    if (geteuid() != 0) {
        opt.args = a;
        return run_program(KOLV_BINARY, opt);
    }
    std::string cmd = "chown -R 65534:65534 '" + s.root + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    opt.args = {"--reuid=65534", "--regid=65534", "--clear-groups", KOLV_BINARY};
    opt.args.insert(opt.args.end(), a.begin(), a.end());
    return run_program("/usr/bin/setpriv", opt);
}

TEST(Update, UnreadableFileFailsAndKeepsTheSnapshot) {
    if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "running as root without setpriv to give up privileges";
    const struct {
        const char *entry;
        bool dir;
        mode_t mode;
        std::string err;
    } cases[] = {
        {"r/secret", false, 0, "open(\"secret\"): Permission denied\n"},
        {"r/locked", true, 0, "opendir(\"locked\"): Permission denied\n"},
        // Listable but not searchable: its entries cannot be examined, so the run fails rather
        // than record a snapshot without them.
        {"r/listable", true, 0444, "stat(listable/inside) failed: Permission denied\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.entry);
        Scratch s;
        s.write("r/x", "x\n");
        ASSERT_EQ(s.kolv({"--update", "r"}).status, 0);
        std::string before = s.read("r/.kolv/current.kolv");
        if (k.dir)
            s.write(std::string(k.entry) + "/inside", "in\n");
        else
            s.write(k.entry, "secret\n");
        ASSERT_EQ(chmod(s.path(k.entry).c_str(), k.mode), 0);

        auto r = kolv_unprivileged(s, {"--update", "r"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, k.err);
        EXPECT_EQ(s.read("r/.kolv/current.kolv"), before);
        EXPECT_TRUE(s.no_temporary_left());
    }
}

TEST(Update, TooLongPathFailsTheRun) {
    Scratch s;
    std::string name = std::string(120, 'd') + "/" + std::string(120, 'e') + "/" +
                       std::string(18, 'f');   // 260 characters: one more than a name holds
    s.write("r/a", "a\n");
    s.write("r/" + name, "long\n");
    auto r = s.kolv({"--update", "r"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Path too long: " + name + "\n");
    EXPECT_FALSE(s.exists("r/.kolv/current.kolv"));
    EXPECT_TRUE(s.no_temporary_left());

    // One character less fits and is recorded whole.
    s.remove("r/" + name);
    name.pop_back();
    s.write("r/" + name, "long\n");
    r = s.kolv({"--update", "r"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto l = s.kolv({"--list", "--sort", "r"});
    EXPECT_EQ(l.out, md5_hex("a\n") + " a\t\t\n" + md5_hex("long\n") + " " + name + "\t\t\n");
}

// The regular files below DIR (a path) named as the repository records them, in the order of
// a depth-first walk that takes each directory's entries in the order readdir gives them,
// hidden names left out, and enters a directory where it meets it.
void walk_order(const std::string &dir, const std::string &shown, std::vector<std::string> *files) {
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string name = shown.empty() ? e->d_name : shown + "/" + e->d_name;
        struct stat st;
        ASSERT_EQ(lstat((dir + "/" + e->d_name).c_str(), &st), 0);
        if (S_ISDIR(st.st_mode))
            walk_order(dir + "/" + e->d_name, name, files);
        else if (S_ISREG(st.st_mode))
            files->push_back(name);
    }
    closedir(d);
}

// Runs `kolv -v --update r` in S on a tree never recorded and expects a "File is new" note for
// each of FILES, in their order, and nothing else.
void expect_new_files_noted(Scratch &s, const std::vector<std::string> &files) {
    std::string notes;
    for (const std::string &f : files)
        notes += f + ": File is new\n";
    auto r = s.kolv({"-v", "--update", "r"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(without_package_notes(r.err), notes + "Wrote version 1.\n");
}

// The walk reads directories ahead of the files it records, in parts of a few hundred entries:
// the notes still follow the walk one file after the other across directories and parts, and a
// failure deep in the walk comes after the notes of every file met before it and ends the walk.
TEST(Update, NotesFollowTheWalkAcrossDirectoriesAndFailureStopsIt) {
    Scratch s;
    for (int i = 0; i < 700; i++) {
        std::string n = std::to_string(i);
        s.write("r/" + std::string(1, static_cast<char>('a' + i % 3)) + "/" +
                    (i % 7 == 0 ? "deep/" : "") + "f" + n,
                n + "\n");
    }
    s.write("r/top", "top\n");
    s.write("r/b/.hidden", "never recorded\n");
    std::vector<std::string> files;
    walk_order(s.path("r"), "", &files);
    ASSERT_EQ(files.size(), 701u);
    expect_new_files_noted(s, files);

    // A name too long for a record in a directory met late: every file before it is noted as
    // still available, nothing after it, and the run fails.
    std::string dir = "b/" + std::string(250, 'l');
    s.write("r/" + dir + "/" + std::string(12, 'x'), "long\n");
    std::vector<std::string> now;
    walk_order(s.path("r"), "", &now);
    std::string expected;
    for (const std::string &f : now) {
        if (f.size() >= 260) {
            expected += "Path too long: " + f + "\n";
            break;
        }
        expected += f + ": File still available\n";
    }
    ASSERT_NE(expected.find("Path too long"), std::string::npos);
    auto r = s.kolv({"-v", "--update", "r"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(without_package_notes(r.err), expected);
}

// Directories are listed ahead of the walk on several threads, a bounded number at a time: in
// trees of many directories, wide or deep, the notes still come in the order of a walk on one
// thread, and a failure met halfway stops the walk there, whatever was listed beyond it.
TEST(Update, NotesFollowTheWalkInTreesOfManyDirectories) {
    const struct {
        const char *shape;
        int dirs;        // directories made
        int files;       // files in each
        int fanout;      // directory I lies in directory (I - 1) / FANOUT, 0 in the top
    } cases[] = {
        {"wide", 400, 2, 400},
        {"bushy", 300, 3, 4},
        {"deep", 90, 1, 1},
        {"few full", 9, 2100, 9},   // more entries than may wait ahead of the walk
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.shape);
        Scratch s;
        std::vector<std::string> dirs = {"r"};
        for (int i = 1; i <= k.dirs; i++) {
            // A deep chain keeps its names short, so that its paths fit a record.
            std::string parent = i <= k.fanout ? "r" : dirs[(i - 1) / k.fanout];
            dirs.push_back(parent + "/" + (k.fanout == 1 ? "d" : "d" + std::to_string(i)));
        }
        for (size_t i = 1; i < dirs.size(); i++)
            for (int f = 0; f < k.files; f++)
                s.write(dirs[i] + "/f" + std::to_string(f), std::to_string(i * 7 + f) + "\n");
        std::vector<std::string> files;
        walk_order(s.path("r"), "", &files);
        ASSERT_EQ(files.size(), static_cast<size_t>(k.dirs) * k.files);
        expect_new_files_noted(s, files);

        // A name too long for a record in the directory the walk meets halfway: 260
        // characters, split where a component would not fit the file system.
        std::string mid = files[files.size() / 2];
        mid = mid.substr(0, mid.rfind('/'));
        std::string tail(259 - mid.size(), 'x');
        if (tail.size() > 200)
            tail[100] = '/';
        std::string longer = mid + "/" + tail;
        s.write("r/" + longer, "long\n");
        std::vector<std::string> now;
        walk_order(s.path("r"), "", &now);
        std::string expected;
        size_t before = 0;
        for (const std::string &f : now) {
            if (f.size() >= 260) {
                expected += "Path too long: " + f + "\n";
                break;
            }
            expected += f + ": File still available\n";
            before++;
        }
        ASSERT_LT(before, now.size() - 1);
        auto r = s.kolv({"-v", "--update", "r"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(without_package_notes(r.err), expected);
        EXPECT_TRUE(s.no_temporary_left());
    }
}

// With --verbose every file is recorded on its own, without it in batches: the tables come out
// the same either way, entries and pages, run after run, new files, changed ones and unchanged
// ones alike.
TEST(Update, VerboseAndBatchedRunsLeaveTablesOfOneSize) {
    Scratch s;
    for (int i = 0; i < 1500; i++)
        s.write("r/d" + std::to_string(i % 13) + "/f" + std::to_string(i), std::to_string(i) + "\n");
    s.copy_tree("r", "q");
    for (int run = 0; run < 3; run++) {
        SCOPED_TRACE(run);
        auto v = s.kolv({"-v", "--update", "r"});
        auto b = s.kolv({"--update", "q"});
        ASSERT_EQ(v.status, 0);
        ASSERT_EQ(b.status, 0);
        auto dv = s.kolv({"--dump", "r"}), db = s.kolv({"--dump", "q"});
        EXPECT_EQ(dv.status, 0);
        EXPECT_EQ(dv.out, db.out);
        EXPECT_EQ(s.kolv({"--list", "--show-times", "--sort", "r"}).out,
                  s.kolv({"--list", "--show-times", "--sort", "q"}).out);
        for (int i = 0; i < 700; i++) {
            std::string f = "/n" + std::to_string(run) + "-" + std::to_string(i);
            s.write("r" + f, f + "\n");
            s.write("q" + f, f + "\n");
        }
        s.write("r/d1/f1", "changed " + std::to_string(run) + "\n");
        s.write("q/d1/f1", "changed " + std::to_string(run) + "\n");
    }
}

TEST(Update, NoCacheAndCacheAgree) {
    Scratch s;
    s.write("r/a", "a\n");
    s.write("r/d/b", "b\n");
    s.copy_tree("r", "q");
    for (int run = 0; run < 2; run++) {
        ASSERT_EQ(s.kolv({"--update", "r"}).status, 0);
        ASSERT_EQ(s.kolv({"--update", "--no-cache", "q"}).status, 0);
        s.write("r/d/b", "b" + std::to_string(run) + "\n");
        s.write("q/d/b", "b" + std::to_string(run) + "\n");
    }
    EXPECT_FALSE(s.exists("q/.kolv/md-cache"));
    auto lr = s.kolv({"--list", "--show-deleted", "--show-times", "--sort", "r"});
    auto lq = s.kolv({"--list", "--show-deleted", "--show-times", "--sort", "q"});
    EXPECT_EQ(lr.status, 0);
    EXPECT_EQ(lr.out, lq.out);
    EXPECT_EQ(lr.out, md5_hex("b\n") + " d/b\t(deleted)\t(first-seen: 1; last-seen: 1)\n" +
                          md5_hex("a\n") + " a\t\t\t(first-seen: 1; last-seen: 2)\n" +
                          md5_hex("b0\n") + " d/b\t\t\t(first-seen: 2; last-seen: 2)\n");
}

// The identities (inode, size) the digest cache FILE holds entries for, sorted, read with the
// library directly; a record of another layout shows as (0, 0).
std::vector<std::pair<uint64_t, uint64_t>> cached_identities(const std::string &file) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    DB *db = nullptr;
    if (db_create(&db, nullptr, 0) != 0)
        return out;
    if (db->open(db, nullptr, file.c_str(), nullptr, DB_BTREE, DB_RDONLY, 0) == 0) {
        DBC *cur = nullptr;
        db->cursor(db, nullptr, &cur, 0);
        DBT k, v;
        std::memset(&k, 0, sizeof k);
        std::memset(&v, 0, sizeof v);
        while (cur->c_get(cur, &k, &v, DB_NEXT) == 0) {
            uint64_t ino = 0, size = 0;
            if (k.size == 32 && v.size == 20) {
                std::memcpy(&ino, static_cast<const char *>(k.data) + 8, 8);
                std::memcpy(&size, static_cast<const char *>(k.data) + 24, 8);
            }
            out.push_back({ino, size});
        }
        cur->c_close(cur);
    } else {
        ADD_FAILURE() << "cannot open " << file;
    }
    db->close(db, 0);
    std::sort(out.begin(), out.end());
    return out;
}

// Moves the stamp of every entry of the digest cache FILE 100 seconds back, as if it had been
// stored that long before: the purge keeps an entry stored in its run's second even when the
// run did not use it.
void age_cache(const std::string &file) {
    DB *db = nullptr;
    ASSERT_EQ(db_create(&db, nullptr, 0), 0);
    ASSERT_EQ(db->open(db, nullptr, file.c_str(), nullptr, DB_BTREE, 0, 0), 0);
    DBC *cur = nullptr;
    ASSERT_EQ(db->cursor(db, nullptr, &cur, 0), 0);
    DBT k, v;
    std::memset(&k, 0, sizeof k);
    std::memset(&v, 0, sizeof v);
    while (cur->c_get(cur, &k, &v, DB_NEXT) == 0) {
        ASSERT_EQ(v.size, 20u);
        std::string value(static_cast<const char *>(v.data), v.size);
        uint32_t stamp;
        std::memcpy(&stamp, value.data() + 16, 4);
        stamp -= 100;
        std::memcpy(value.data() + 16, &stamp, 4);
        DBT nv;
        std::memset(&nv, 0, sizeof nv);
        nv.data = value.data();
        nv.size = v.size;
        ASSERT_EQ(cur->c_put(cur, &k, &nv, DB_CURRENT), 0);
    }
    cur->c_close(cur);
    db->close(db, 0);
}

// The older kolv (named by KOLV_OLD_BINARY) and this one take turns on one repository, each
// reading the cache the other wrote: the purge of each keeps the entries of the files its run
// saw and drops those of files gone or changed, whichever of the two stored them.
TEST(Update, TheOlderKolvSharesTheDigestCache) {
    if (old_kolv().empty())
        GTEST_SKIP() << "KOLV_OLD_BINARY names no older kolv";
    Scratch s;
    const std::vector<std::string> files = {"f1", "f2", "f3", "d/f4"};
    for (const std::string &f : files)
        s.write("r/" + f, f + "\n");
    auto identities = [&](const std::vector<std::string> &present) {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        for (const std::string &f : present) {
            struct stat st;
            EXPECT_EQ(stat(s.path("r/" + f).c_str(), &st), 0) << f;
            out.push_back({(uint64_t)st.st_ino, (uint64_t)st.st_size});
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    const struct {
        bool older;                // the run is the older kolv's
        const char *change;        // made before the run: "-NAME" removes it, "NAME" rewrites it
        std::vector<std::string> present;
    } turns[] = {
        {false, "", {"f1", "f2", "f3", "d/f4"}},
        {true, "-f1", {"f2", "f3", "d/f4"}},
        {false, "-f2", {"f3", "d/f4"}},
        {true, "f3", {"f3", "d/f4"}},
        {false, "d/f4", {"f3", "d/f4"}},
    };
    for (const auto &t : turns) {
        SCOPED_TRACE(std::string(t.older ? "older kolv, " : "this kolv, ") + t.change);
        std::string change = t.change;
        if (!change.empty() && change[0] == '-')
            s.remove("r/" + change.substr(1));
        else if (!change.empty())
            s.write("r/" + change, change + " rewritten\n");
        if (s.exists("r/.kolv/md-cache"))
            age_cache(s.path("r/.kolv/md-cache"));
        RunResult r = t.older ? s.old_kolv({"--update", "r"}) : s.kolv({"--update", "r"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(cached_identities(s.path("r/.kolv/md-cache")), identities(t.present));
    }
    RunResult l = s.kolv({"--list", "r"});
    EXPECT_EQ(l.status, 0);
    std::string f3 = md5_hex("f3 rewritten\n") + " f3\t\t\n";
    std::string f4 = md5_hex("d/f4 rewritten\n") + " d/f4\t\t\n";
    EXPECT_TRUE(l.out == f3 + f4 || l.out == f4 + f3) << l.out;
}

// A digest cache the library cannot read (a run killed while it wrote the file, a damaged disk)
// only costs the work it would have saved: the update reads every file, says so once and, unless
// the cache is read-only, leaves a sound cache behind, so the next run is silent.
TEST(Update, DamagedDigestCacheIsReadAroundAndMadeAnew) {
    struct Case {
        const char *name;
        const char *damage;   // shell commands run on the cache file F
        bool ro;
    };
    const Case cases[] = {
        {"truncated", "truncate -s 6000 \"$F\"", false},
        {"pages overwritten", "head -c 12288 /dev/zero | tr '\\0' x | "
                              "dd of=\"$F\" bs=4096 seek=1 conv=notrunc 2>/dev/null", false},
        {"another format", "echo 'not a cache' >\"$F\"", false},
        {"another format, read-only", "echo 'not a cache' >\"$F\"", true},
        {"pages overwritten, read-only", "head -c 12288 /dev/zero | tr '\\0' x | "
                                         "dd of=\"$F\" bs=4096 seek=1 conv=notrunc 2>/dev/null",
         true},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Scratch s;
        for (int i = 0; i < 200; i++)
            s.write("r/f" + std::to_string(i), "content " + std::to_string(i) + "\n");
        ASSERT_EQ(s.kolv({"--update", "r"}).status, 0);
        std::string f = s.path("r/.kolv/md-cache");
        ASSERT_EQ(std::system(("F='" + f + "'; " + tc.damage).c_str()), 0);
        std::string damaged = s.read("r/.kolv/md-cache");
        s.write("r/f7", "changed\n");   // a file the damaged cache cannot vouch for

        std::vector<std::string> update = {"--update", "r"};
        if (tc.ro)
            update.insert(update.begin() + 1, "--ro-cache");
        // The database library loses some memory of its own when it meets a damaged page (it
        // declares its state broken and cannot free it); a sanitizer build must not count that
        // as the program's.
        auto r = s.kolv(update, "", {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, tc.ro ? "Digest cache <r/.kolv/md-cache> is damaged; reading the files "
                                 "instead\n"
                               : "Digest cache <r/.kolv/md-cache> is damaged; reading the files "
                                 "instead and making it anew\n");
        auto l = s.kolv({"--list", "r"});
        EXPECT_EQ(l.status, 0);
        EXPECT_NE(l.out.find(md5_hex("changed\n") + " f7\t"), std::string::npos);
        EXPECT_EQ(l.out.find(md5_hex("content 7\n")), std::string::npos);
        if (tc.ro) {
            EXPECT_EQ(s.read("r/.kolv/md-cache"), damaged);   // a read-only cache is left alone
            continue;
        }
        EXPECT_EQ(std::system(("db5.3_verify -q '" + f + "'").c_str()), 0);
        s.write("r/f8", "changed too\n");
        r = s.kolv({"--update", "r"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(s.no_temporary_left());
    }
}

}  // namespace
