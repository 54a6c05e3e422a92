// ignore_test.cc — ignore rules end to end: which names an update records under the patterns of
// .kolvignore and --ignore, a directory left out that is never entered, a .kolvignore that may
// not be read, and diff, merge and makepatch leaving alone every name that either side's
// recorded rules (or the run's --ignore) leave out. Snapshots with rules keep to what readers
// of the eleven items accept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "merge_fixtures.h"
#include "scratch.h"
#include "snapshot_fixture.h"

namespace {

using fx::snapshot_of;

// The names --list shows for the snapshot of REPO, sorted.
std::vector<std::string> recorded_names(const Scratch &s, const std::string &repo) {
    RunResult r = s.kolv({"--list", repo});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> names;
    for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string line = r.out.substr(at, nl - at);
        size_t space = line.find(' ');
        EXPECT_EQ(line.substr(line.size() - 2), "\t\t") << line;
        names.push_back(line.substr(space + 1, line.size() - space - 3));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The item names of the package FILE, in their stored order, and the content of ITEM ("" when
// it has none).
std::vector<std::string> item_names(const Scratch &s, const std::string &file) {
    std::vector<std::string> names;
    for (const auto &[name, content] : snapfix::package_items(s, file))
        names.push_back(name);
    return names;
}

std::string item_content(const Scratch &s, const std::string &file, const std::string &item) {
    for (const auto &[name, content] : snapfix::package_items(s, file))
        if (name == item)
            return content;
    return "";
}

// ITEMS, then the attribute table, which every save of a snapshot that records files writes
// last.
std::vector<std::string> with_attrs(std::vector<std::string> items) {
    items.push_back(snapfix::kAttrItem);
    return items;
}

// The items of a patch: LEADING (the snapshot's own, and the rules when it has them), the
// attribute table, then the contents.
std::vector<std::string> patch_items(std::vector<std::string> leading,
                                     const std::vector<std::string> &contents) {
    leading.push_back(snapfix::kAttrItem);
    leading.insert(leading.end(), contents.begin(), contents.end());
    return leading;
}

std::vector<std::string> with_rules_item() {
    std::vector<std::string> v = snapfix::kSnapshotItems;
    v.push_back("ignore");
    return v;
}

const std::vector<std::string> kTree = {
    "!bang",       "#hash",       "build/sub/y.c", "build/x.o", "doc/readme.txt",
    "doc/sub/notes.txt", "keep.o", "lib/build",   "src/a.c",   "src/a.o",
    "src/b.c",     "src/build/z.c", "top.o",     "x1.c",      "x2.c",
    "xy.c",
};

// KTREE without the names in OUT, sorted. The rules file itself is never recorded.
std::vector<std::string> all_but(const std::vector<std::string> &out) {
    std::vector<std::string> v;
    for (const std::string &n : kTree)
        if (std::find(out.begin(), out.end(), n) == out.end())
            v.push_back(n);
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

TEST(IgnoreRules, PatternsDecideTheRecordedNames) {
    const struct {
        const char *file;   // the content of .kolvignore; null: there is none
        std::vector<std::string> ignore;   // --ignore patterns of the update
        std::vector<std::string> names;    // the names the update records
        std::string recorded;              // the content of the snapshot's "ignore" item
    } cases[] = {
        {nullptr, {}, all_but({}), ""},
        {"", {}, all_but({}), ""},
        {"# only a comment\n\n \t\n", {}, all_but({}), ""},
        // A name at any depth; a trailing "/" for directories alone.
        {"build/\n", {}, all_but({"build/sub/y.c", "build/x.o", "src/build/z.c"}), "build/\n"},
        {"build\n", {}, all_but({"build/sub/y.c", "build/x.o", "src/build/z.c", "lib/build"}),
         "build\n"},
        // Anchored by a leading "/" or by a "/" inside.
        {"/build/\n", {}, all_but({"build/sub/y.c", "build/x.o"}), "/build/\n"},
        {"src/build\n", {}, all_but({"src/build/z.c"}), "src/build\n"},
        {"/a.c\n", {}, all_but({}), "/a.c\n"},
        // "*" and "?" never cross a "/"; classes.
        {"doc/*.txt\n", {}, all_but({"doc/readme.txt"}), "doc/*.txt\n"},
        {"*.o\n", {}, all_but({"build/x.o", "keep.o", "src/a.o", "top.o"}), "*.o\n"},
        {"x?.c\n", {}, all_but({"x1.c", "x2.c", "xy.c"}), "x?.c\n"},
        {"x[0-9].c\n", {}, all_but({"x1.c", "x2.c"}), "x[0-9].c\n"},
        {"x[!0-9].c\n", {}, all_but({"xy.c"}), "x[!0-9].c\n"},
        // "!" re-includes; the last matching line wins.
        {"*.o\n!keep.o\n", {}, all_but({"build/x.o", "src/a.o", "top.o"}), "*.o\n!keep.o\n"},
        {"!keep.o\n*.o\n", {}, all_but({"build/x.o", "keep.o", "src/a.o", "top.o"}),
         "!keep.o\n*.o\n"},
        {"src/\n!src/\n", {}, all_but({}), "src/\n!src/\n"},
        // Nothing comes back from below a directory left out.
        {"build/\n!build/sub/y.c\n!y.c\n", {},
         all_but({"build/sub/y.c", "build/x.o", "src/build/z.c"}), "build/\n!build/sub/y.c\n!y.c\n"},
        // A backslash keeps "#" and "!" literal; trailing blanks are cut.
        {"\\#hash\n\\!bang\n", {}, all_but({"#hash", "!bang"}), "\\#hash\n\\!bang\n"},
        {"*.c  \t\r\n", {},
         all_but({"build/sub/y.c", "src/a.c", "src/b.c", "src/build/z.c", "x1.c", "x2.c", "xy.c"}),
         "*.c\n"},
        // --ignore comes after the file's lines.
        {"*.o\n", {"!keep.o", "doc/"},
         all_but({"build/x.o", "src/a.o", "top.o", "doc/readme.txt", "doc/sub/notes.txt"}),
         "*.o\n!keep.o\ndoc/\n"},
        {nullptr, {"src/", "#not a pattern"},
         all_but({"src/a.c", "src/a.o", "src/b.c", "src/build/z.c"}), "src/\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file ? c.file : "(no file)") + " " +
                     testing::PrintToString(c.ignore));
        Scratch s;
        for (const std::string &n : kTree)
            s.write("a/" + n, n + "\n");
        if (c.file)
            s.write("a/.kolvignore", c.file);
        std::vector<std::string> argv;
        for (const std::string &p : c.ignore)
            argv.insert(argv.end(), {"--ignore", p});
        argv.insert(argv.end(), {"--update", "a"});
        RunResult r = s.kolv(argv);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(recorded_names(s, "a"), c.names);
        EXPECT_EQ(item_names(s, snapshot_of("a")),
                  with_attrs(c.recorded.empty() ? snapfix::kSnapshotItems : with_rules_item()));
        EXPECT_EQ(item_content(s, snapshot_of("a"), "ignore"), c.recorded);
    }
}

// A directory the rules leave out is not opened: one holding a name too long for any record
// would fail the update if it were walked.
TEST(IgnoreRules, DirectoryLeftOutIsNeverEntered) {
    Scratch s;
    s.write("a/src/x.c", "x\n");
    std::string deep = "a/cache/" + std::string(120, 'd') + "/" + std::string(140, 'f');
    s.write(deep, "deep\n");
    RunResult walked = s.kolv({"--update", "a"});
    EXPECT_EQ(walked.status, 1);
    EXPECT_NE(walked.err, "");
    for (const char *rule : {"cache/", "/cache", "c?che/"}) {
        SCOPED_TRACE(rule);
        s.write("a/.kolvignore", std::string(rule) + "\n");
        RunResult r = s.kolv({"--update", "a"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(recorded_names(s, "a"), (std::vector<std::string>{"src/x.c"}));
    }
}

// A .kolvignore that may not be read fails the update before anything is recorded: rules that
// were meant to apply and silently did not would record what they leave out.
TEST(IgnoreRules, UnreadableRulesFailTheUpdate) {
    const struct {
        const char *what;
        void (*make)(const Scratch &s);
        std::string err;
    } cases[] = {
        {"link", [](const Scratch &s) {
             s.write("rules", "*.o\n");
             ASSERT_EQ(symlink("../rules", s.path("a/.kolvignore").c_str()), 0);
         },
         "Refusing to read <.kolvignore>: not a regular file\n"},
        {"directory", [](const Scratch &s) { s.mkdir("a/.kolvignore"); },
         "Refusing to read <.kolvignore>: not a regular file\n"},
        {"fifo", [](const Scratch &s) {
             ASSERT_EQ(mkfifo(s.path("a/.kolvignore").c_str(), 0644), 0);
         },
         "Refusing to read <.kolvignore>: not a regular file\n"},
        {"too long", [](const Scratch &s) {
             s.write("a/.kolvignore", std::string(1u << 20, '#') + "\n");
         },
         "Refusing to read <.kolvignore>: more than 1048576 bytes\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        s.write("a/x.o", "x\n");
        fx::update(s, "a");
        std::string before = s.read(snapshot_of("a"));
        c.make(s);
        RunResult r = s.kolv({"--update", "a"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(s.read(snapshot_of("a")), before);
        EXPECT_TRUE(s.no_temporary_left());
    }
    // The largest file that is read.
    Scratch s;
    s.write("a/x.o", "x\n");
    s.write("a/y.c", "y\n");
    s.write("a/.kolvignore", std::string((1u << 20) - 5, '#') + "\n*.o\n");
    RunResult r = s.kolv({"--update", "a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(recorded_names(s, "a"), (std::vector<std::string>{"y.c"}));
}

namespace {

// Twins a and b holding src/x.c and build/out.o, both recorded without rules, b's record
// older than a's, so that what a deletes later is a deletion on b too.
void twins_with_build(const Scratch &s) {
    fx::twins(s, {{"src/x.c", "x\n"}, {"build/out.o", "out\n"}});
    snapfix::age(s, snapshot_of("b"), 50);
}

std::string copy_line(const std::string &content, const std::string &name, char to) {
    return "COPY <" + md5_hex(content) + "|" + name + "> TO " + to + "\n";
}

}  // namespace

// A name that becomes ignored on one side is no longer recorded there, but neither deleted on
// the other side nor asked about, and the dry run says so; without the rule its disappearance
// is a deletion.
TEST(IgnoreRules, NameThatBecomesIgnoredIsNotDeletedOnTheOtherSide) {
    const std::string rules = "build/\n";
    const struct {
        const char *what;
        bool rule_in_a;      // a leaves build/ out by its .kolvignore
        bool removed_in_a;   // a's build/ is gone from its tree
        std::vector<std::string> ignore;   // --ignore of the diff and the merge
        std::string diff;
        std::string dry_run;   // what --dry-run says the merge would do
        bool kept_in_b;
    } cases[] = {
        {"deleted, no rule", false, true, {},
         "DELETE <" + md5_hex("out\n") + "|build/out.o> FROM B\n",
         "DELETE: Moving file <b/build/out.o> to <b/.kolv/trash/build/out.o>\n", false},
        {"rule in a", true, false, {}, "", "", true},
        {"rule in a, deleted too", true, true, {}, "", "", true},
        {"deleted, --ignore of the run", false, true, {"build/"}, "", "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        twins_with_build(s);
        if (c.rule_in_a)
            s.write("a/.kolvignore", rules);
        if (c.removed_in_a)
            s.remove("a/build");
        fx::update(s, "a");
        std::vector<std::string> diff, merge;
        for (const std::string &p : c.ignore) {
            diff.insert(diff.end(), {"--ignore", p});
            merge.insert(merge.end(), {"--ignore", p});
        }
        diff.insert(diff.end(), {"--diff", "a", "b"});
        merge.insert(merge.end(), {"--merge", "a", "b"});
        RunResult r = s.kolv(diff);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.diff);
        EXPECT_EQ(r.err, "");
        std::vector<std::string> dry = merge;
        dry.insert(dry.begin(), "--dry-run");
        r = s.kolv(dry);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.dry_run);
        r = s.kolv(merge);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(s.exists("b/build/out.o"), c.kept_in_b);
        EXPECT_FALSE(s.exists("b/.kolvignore"));   // each side keeps its own rules file
        EXPECT_EQ(s.read("b/src/x.c"), "x\n");
    }
}

// A name that the other side's recorded rules leave out is never copied there: not by the
// diff's listing, not as content in a patch, not by a merge from a repository or from a patch.
// The run's --ignore does the same for names neither side's rules mention.
TEST(IgnoreRules, NameTheOtherSideIgnoresIsNeverCopiedThere) {
    const struct {
        const char *what;
        const char *rules_in_b;   // b's .kolvignore, recorded by its update; null: none
        std::vector<std::string> ignore;   // --ignore of diff, makepatch and merge
        bool copied;              // new.o reaches b
    } cases[] = {
        {"no rules", nullptr, {}, true},
        {"rule in b", "*.o\n", {}, false},
        {"rule in b re-included by a later line", "*.o\n!new.o\n", {}, true},
        {"--ignore of the run", nullptr, {"new.o"}, false},
    };
    for (const auto &c : cases) {
        for (bool by_patch : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (by_patch ? ", by patch" : ", by repository"));
            Scratch s;
            twins_with_build(s);
            if (c.rules_in_b) {
                s.write("b/.kolvignore", c.rules_in_b);
                fx::update(s, "b");
            }
            s.write("a/new.o", "new\n");
            s.write("a/more.c", "more\n");
            fx::update(s, "a");
            std::vector<std::string> run_rules;
            for (const std::string &p : c.ignore)
                run_rules.insert(run_rules.end(), {"--ignore", p});
            auto with_rules = [&](std::vector<std::string> argv) {
                argv.insert(argv.begin(), run_rules.begin(), run_rules.end());
                return argv;
            };

            RunResult r = s.kolv(with_rules({"--diff", "a", "b"}));
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, copy_line("more\n", "more.c", 'B') +
                                 (c.copied ? copy_line("new\n", "new.o", 'B') : ""));
            EXPECT_EQ(r.err, "");

            std::string source = "a";
            if (by_patch) {
                r = s.kolv(with_rules({"--makepatch", "a", snapshot_of("b"), "-o", "p.kolv"}));
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.err, "");
                // The run's --ignore is recorded right behind the snapshot's items, before the
                // contents.
                std::vector<std::string> contents = {md5_hex("more\n")};
                if (c.copied)
                    contents.push_back(md5_hex("new\n"));
                EXPECT_EQ(item_names(s, "p.kolv"),
                          patch_items(c.ignore.empty() ? snapfix::kSnapshotItems
                                                       : with_rules_item(),
                                      contents));
                source = "p.kolv";
            }
            // The patch records the run's --ignore, so its merge needs none.
            r = by_patch ? s.kolv({"--merge", source, "b"})
                         : s.kolv(with_rules({"--merge", source, "b"}));
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(s.exists("b/new.o"), c.copied);
            EXPECT_EQ(s.read("b/more.c"), "more\n");
        }
    }
}

// A conflict on a name that either side leaves out is not asked about.
TEST(IgnoreRules, ConflictOnAnIgnoredNameIsNotAsked) {
    for (bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "ignored" : "not ignored");
        Scratch s;
        twins_with_build(s);
        s.write("a/build/out.o", "a's\n");
        s.write("b/build/out.o", "b's\n");
        fx::update(s, "a");
        fx::update(s, "b");
        std::vector<std::string> argv = {"--merge", "a", "b"};
        if (ignored)
            argv.insert(argv.begin(), {"--ignore", "build/"});
        RunResult r = s.kolv(argv, "\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, ignored ? ""
                                 : "CONFLICT: New file 'b/build/out.o': " +
                                       md5_hex("b's\n") + " in *local* vs. " + md5_hex("a's\n") +
                                       " in *remote* repository.\n\rReplace in local "
                                       "repository? [N|y] \r");
        EXPECT_EQ(s.read("b/build/out.o"), "b's\n");
    }
}

// Readers that know only the eleven items: the rules come behind them, every table is a sound
// database file, a snapshot without rules holds the eleven items alone, and no package holds
// more items than the eleven and one per recorded name, which such readers refuse. --forget
// keeps the rules.
TEST(IgnoreRules, SnapshotsStayReadableByReadersOfTheElevenItems) {
    Scratch s;
    s.write("a/src/x.c", "x\n");
    s.write("a/src/z.c", "z\n");
    s.write("a/build/out.o", "out\n");
    s.write("a/.kolvignore", "build/\n");
    fx::update(s, "a");
    EXPECT_EQ(item_names(s, snapshot_of("a")), with_attrs(with_rules_item()));
    s.mkdir("items");
    for (const auto &[name, content] : snapfix::package_items(s, snapshot_of("a"))) {
        if (name == "timestamp" || name == "version" || name == "origin" || name == "ignore")
            continue;
        SCOPED_TRACE(name);
        s.write("items/" + name, content);
        std::string path = s.path("items/" + name);
        FILE *p = popen(("db5.3_verify '" + path + "' 2>&1").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[512];
        std::string out;
        while (fgets(buf, sizeof buf, p))
            out += buf;
        EXPECT_EQ(pclose(p), 0);
        EXPECT_EQ(out, "BDB5105 Verification of " + path + " succeeded.\n");
    }

    // The rules and the attribute table are two items beyond the snapshot's own: a patch that
    // carries a content for every name but one, or for all, has no room for the rules; one that
    // carries two contents less than the snapshot has names has.
    s.mkdir("b");
    fx::update(s, "b");
    fx::ok(s, {"--makepatch", "a", snapshot_of("b"), "-o", "full.kolv"});
    std::vector<std::string> full = snapfix::kSnapshotItems;
    full.push_back(md5_hex("x\n"));
    full.push_back(md5_hex("z\n"));
    std::vector<std::string> got = item_names(s, "full.kolv");
    std::sort(got.begin() + 11, got.end() - 1);
    std::sort(full.begin() + 11, full.end());
    EXPECT_EQ(got, with_attrs(full));
    s.write("a/src/y.c", "y\n");
    fx::update(s, "a");
    s.write("b/src/y.c", "y\n");
    s.write("b/src/z.c", "z\n");
    fx::update(s, "b");
    fx::ok(s, {"--makepatch", "a", snapshot_of("b"), "-o", "part.kolv"});
    EXPECT_EQ(item_names(s, "part.kolv"), patch_items(with_rules_item(), {md5_hex("x\n")}));
    EXPECT_EQ(item_content(s, "part.kolv", "ignore"), "build/\n");

    // Rules dropped from the file leave the snapshot as one made without rules.
    s.write("a/.kolvignore", "# none\n");
    fx::update(s, "a");
    EXPECT_EQ(item_names(s, snapshot_of("a")), snapfix::kFileSnapshotItems);
    s.write("a/.kolvignore", "*.o\n");
    fx::update(s, "a");
    fx::ok(s, {"--forget", "a"});
    EXPECT_EQ(item_content(s, snapshot_of("a"), "ignore"), "*.o\n");
}

// The same snapshots and patch read by a kolv that knows only the eleven items, when
// KOLV_OLD_BINARY names one: its listing shows what the rules let in, and it merges the patch
// that carries the rules.
TEST(IgnoreRules, ReaderOfTheElevenItemsReadsSnapshotAndPatch) {
    if (old_kolv().empty())
        GTEST_SKIP() << "KOLV_OLD_BINARY names no kolv that knows only the eleven items";
    Scratch s;
    auto run_old = [&](const std::vector<std::string> &args) { return s.old_kolv(args); };
    s.write("a/src/x.c", "x\n");
    s.write("a/src/z.c", "z\n");
    s.write("a/build/out.o", "out\n");
    s.write("a/.kolvignore", "build/\n");
    fx::update(s, "a");
    s.mkdir("b");
    RunResult r = run_old({"--update", "b"});
    ASSERT_EQ(r.status, 0);
    r = run_old({"--list", "--sort", "a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, md5_hex("x\n") + " src/x.c\t\t\n" + md5_hex("z\n") + " src/z.c\t\t\n");
    EXPECT_EQ(r.err, "");
    // With two names it does not carry, the patch has room for the rules.
    s.write("a/src/y.c", "y\n");
    fx::update(s, "a");
    s.write("b/src/y.c", "y\n");
    s.write("b/src/z.c", "z\n");
    ASSERT_EQ(run_old({"--update", "b"}).status, 0);
    fx::ok(s, {"--makepatch", "a", snapshot_of("b"), "-o", "p.kolv"});
    EXPECT_EQ(item_names(s, "p.kolv"), patch_items(with_rules_item(), {md5_hex("x\n")}));
    r = run_old({"--merge", "p.kolv", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(s.read("b/src/x.c"), "x\n");
    EXPECT_FALSE(s.exists("b/build"));
    r = run_old({"--dump", "p.kolv"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}
