// faults.cc — running kolv under the injection library, the trees of the fault tests and the
// checks made after a killed or failed run.
#include "faults.h"

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fnmatch.h>
#include <map>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "snapshot_fixture.h"

namespace ft {

namespace {

// A last line without a newline still counts, a final newline adds no empty line, and empty text
// gives an empty vector. Blank lines in the middle are kept.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// True when LINE matches PATTERN, in which "*" stands for any text.
bool matches(const std::string &line, const std::string &pattern) {
    // Without FNM_PATHNAME "*" also runs across "/", so "<*>" in a note covers a whole path.
    // FNM_NOESCAPE makes a backslash an ordinary character; "?" and "[" keep their special
    // meaning, so a pattern that needs them literally does not fit here.
    return fnmatch(pattern.c_str(), line.c_str(), FNM_NOESCAPE) == 0;
}

Report parse_report(const std::string &text) {
    Report r;
    // Empty text leaves written false and calls at -1, which tells a run that reported nothing
    // from one that counted 0 calls.
    r.written = !text.empty();
    for (const auto &line : lines_of(text)) {
        // rfind with position 0 looks only at the start of the line, so it is a prefix test. The
        // offsets 6, 6 and 5 are the lengths of the prefixes with their space; a line with another
        // prefix is skipped.
        if (line.rfind("calls ", 0) == 0)
            r.calls = std::atol(line.c_str() + 6);
        else if (line.rfind("fault ", 0) == 0)
            r.fault = line.substr(6);
        else if (line.rfind("leak ", 0) == 0)
            r.leaks.push_back(line.substr(5));
    }
    return r;
}

// Splits each line at its first two spaces and leaves later spaces in the detail. In "12 rename
// f@kolv x" the spaces are at a = 2 and b = 9, so the kind is the 6 characters from 3 and the
// detail starts at 10.
std::vector<Call> parse_trace(const std::string &text) {
    std::vector<Call> calls;
    for (const auto &line : lines_of(text)) {
        Call c;
        size_t a = line.find(' ');
        size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        c.n = std::atol(line.c_str());
        // Without a second space the kind is the rest of the line and the detail stays empty.
        c.kind = line.substr(a + 1, b == std::string::npos ? b : b - a - 1);
        c.detail = b == std::string::npos ? "" : line.substr(b + 1);
        calls.push_back(c);
    }
    // Threads of the program write their lines in the order they get to it, not always in the
    // order of their numbers.
    std::stable_sort(calls.begin(), calls.end(),
                     [](const Call &x, const Call &y) { return x.n < y.n; });
    // The order matters to callers: crash_trials takes trace[n - 1] for call n, which holds as
    // long as the numbers run from 1 without a gap.
    return calls;
}

// Deterministic content of LEN bytes for the file named NAME.
std::string content(const std::string &name, size_t len, unsigned salt = 0) {
    // The name alone seeds the generator, so a file has the same bytes in every scratch tree and
    // every run. SALT skips that many draws: with salt 5 the text is the salt 0 text from its
    // sixth letter on, which is how change_tree gets other content for the same name.
    std::seed_seq seq(name.begin(), name.end());
    std::mt19937 gen(seq);
    gen.discard(salt);
    std::string s(len, '\0');
    for (auto &ch : s)
        ch = static_cast<char>('a' + gen() % 26);
    return s;
}

}  // namespace

Run run(const Scratch &s, const std::string &work, const std::vector<std::string> &args,
        const Fault &f, bool trace, const std::string &in, const std::vector<std::string> &env) {
    RunOptions opt;
    opt.args = args;
    opt.in = in;
    opt.env = env;
    return run(s, work, opt, f, trace);
}

// OPT is taken by value because its working directory and environment are altered here. The result
// is returned unjudged, since a killed or failed run may be just what the caller wants.
Run run(const Scratch &s, const std::string &work, RunOptions opt, const Fault &f, bool trace) {
    const std::string report = s.path("fault-report"), trace_file = s.path("fault-trace");
    // Both files have fixed names in the scratch root. A run killed before it reports would
    // otherwise be credited with the report or trace of the run before it.
    unlink(report.c_str());
    unlink(trace_file.c_str());
    opt.cwd = s.path(work);
    std::vector<std::string> env = {std::string("LD_PRELOAD=") + KOLV_FAULT_LIBRARY,
                                    "KOLV_FAULT_REPORT=" + report};
    // With an empty mode none of the settings that cause a fault are passed, and the library only
    // counts.
    if (!f.mode.empty()) {
        env.push_back("KOLV_FAULT_MODE=" + f.mode);
        env.push_back("KOLV_FAULT_AT=" + std::to_string(f.at));
        env.push_back("KOLV_FAULT_ERRNO=" + f.err);
        env.push_back(std::string("KOLV_FAULT_STICKY=") + (f.sticky ? "1" : "0"));
    }
    // The filters are passed for a counting run too, so that a call number found by counting means
    // the same call when a later run with the same filters is to fail there.
    env.push_back("KOLV_FAULT_CALLS=" + f.calls);
    env.push_back("KOLV_FAULT_PATH=" + f.path);
    if (trace)
        env.push_back("KOLV_FAULT_TRACE=" + trace_file);
    opt.env.insert(opt.env.begin(), env.begin(), env.end());
    Run r;
    r.result = s.kolv(opt);
    r.report = parse_report(read_file(report));
    if (trace)
        r.trace = parse_trace(read_file(trace_file));
    return r;
}

// Nothing is checked here: the checks after a kill need the status and the diagnostics to build
// their own failure message. Tests that count on success call plain instead.
RunResult kolv_in(const Scratch &s, const std::string &work, const std::vector<std::string> &args,
                  const std::string &tmp) {
    RunOptions opt;
    opt.args = args;
    opt.cwd = s.path(work);
    if (!tmp.empty())
        opt.env = {"TMPDIR=" + tmp};
    return s.kolv(opt);
}

// ARGS must not be empty, as its first element labels the failures. The expectations are not
// fatal, so the caller goes on with the result even when the command failed.
RunResult plain(const Scratch &s, const std::string &work, const std::vector<std::string> &args) {
    RunResult r = kolv_in(s, work, args);
    EXPECT_EQ(r.status, 0) << args[0] << " in " << work << ": " << r.err;
    EXPECT_EQ(r.err, "") << args[0] << " in " << work;
    return r;
}

std::vector<Call> of_kinds(const std::vector<Call> &trace, const std::string &kinds) {
    std::vector<Call> out;
    // Commas around both the list and the kind make whole words match: "link" is found in
    // ",rename,link," but "unlink" is not. An empty KINDS selects no named kind, unlike
    // Fault::calls, where empty means every kind.
    std::string list = "," + kinds + ",";
    for (const auto &c : trace)
        if (list.find("," + c.kind + ",") != std::string::npos)
            out.push_back(c);
    return out;
}

// The set sorts the numbers and drops repeats, so an extra that is also an evenly spread pick is
// tried once. With COUNT at or above TOTAL every call is picked.
std::vector<long> spread(long total, long count, const std::vector<long> &extra) {
    std::set<long> picks;
    if (total <= 0)
        return {};
    if (count >= total) {
        for (long n = 1; n <= total; n++)
            picks.insert(n);
    } else {
        // The first and last call are both included: total 10 and count 4 give 1 + i * 9 / 3, that
        // is 1, 4, 7 and 10. Multiplying before dividing keeps the steps even, and a count of 1
        // picks call 1 instead of dividing by zero.
        for (long i = 0; i < count; i++)
            picks.insert(1 + (count > 1 ? i * (total - 1) / (count - 1) : 0));
    }
    // crash_trials asks for the neighbours of each rename and link, which at the ends of the run
    // are 0 or TOTAL + 1; those name no call and are dropped.
    for (long n : extra)
        if (n >= 1 && n <= total)
            picks.insert(n);
    return {picks.begin(), picks.end()};
}

// The tree is the same each time it is written, which lets separate states be compared by content.
// change_tree relies on the names made here.
void write_tree(const Scratch &s, const std::string &dir) {
    for (int d = 0; d < 5; d++)
        for (int i = 0; i < 6; i++) {
            // The 30 files differ in length: 100 + 37 * i + d runs from 100 to 289 letters, and d
            // stays below 37, so no two pairs of i and d give the same sum.
            std::string name = "d" + std::to_string(d) + "/f" + std::to_string(i) + ".txt";
            s.write(dir + "/" + name, content(name, 100 + 37 * i + d) + "\n");
        }
    s.write(dir + "/top.txt", "top level\n");
    // The same content under two names, so that the tree also holds a duplicate.
    s.write(dir + "/d1/same.txt", "shared content\n");
    s.write(dir + "/d3/same.txt", "shared content\n");
    for (int i = 0; i < 3; i++) {
        // The sizes are 70000, 135536 and 201072 bytes, all above 65536.
        std::string name = "big/b" + std::to_string(i) + ".bin";
        s.write(dir + "/" + name, content(name, 70000 + 65536 * i));
    }
    // 1572871 bytes: above 1 MiB and, through the odd 7, not a whole number of blocks.
    s.write(dir + "/big/huge.bin", content("big/huge.bin", 1536 * 1024 + 7));
}

// Needs a tree made by write_tree. The edited, deleted and renamed files are different ones, so
// each kind of change can be seen by itself in the result.
void change_tree(const Scratch &s, const std::string &dir) {
    for (const char *name : {"d0/f1.txt", "d2/f4.txt", "d4/f0.txt"})
        s.write(dir + "/" + name, content(name, 90, 5) + " edited\n");
    // Both length and content change: b1.bin grows from 135536 to 140000 bytes and starts three
    // letters further on in its stream.
    s.write(dir + "/big/b1.bin", content("big/b1.bin", 140000, 3));
    for (int i = 0; i < 4; i++) {
        std::string name = "new/n" + std::to_string(i) + ".txt";
        s.write(dir + "/" + name, content(name, 300 + i) + "\n");
    }
    s.write(dir + "/new/nbig.bin", content("new/nbig.bin", 200000));
    for (const char *name : {"d1/f2.txt", "d3/f5.txt", "big/b2.bin"})
        s.remove(dir + "/" + name);
    // The directory must exist first, since rename does not create the parent of its target.
    s.mkdir(dir + "/moved");
    for (const char *name : {"d2/f0.txt", "big/b0.bin"}) {
        std::string from = name;
        std::string to = dir + "/moved/" + from.substr(from.find('/') + 1);
        EXPECT_EQ(std::rename(s.path(dir + "/" + name).c_str(), s.path(to).c_str()), 0) << name;
    }
}

// A name counts when it ends in ".HOST." and at least one digit with nothing after the digits. On
// a host called box, "current.kolv.box.4711" is a stray, while "current.kolv.box." and
// "current.kolv.box.47a" are not.
std::vector<std::string> strays(const Scratch &s, const std::string &dir) {
    const std::string mark = "." + host_name() + ".";
    std::vector<std::string> out;
    walk_tree(s.path(dir), [&](const std::string &n, const struct stat &) {
        size_t p = n.rfind(mark);
        if (p != std::string::npos && p + mark.size() < n.size() &&
            n.find_first_not_of("0123456789", p + mark.size()) == std::string::npos)
            out.push_back(n);
        return true;
    });
    return out;
}

// The marker keeps a missing file apart from an empty one, and lets a target that is absent both
// before and after compare as equal.
std::string bytes(const Scratch &s, const std::string &file) {
    struct stat st;
    if (lstat(s.path(file).c_str(), &st) != 0)
        return "<missing>";
    return s.read(file);
}

namespace {

// Name -> "size mtime inode" of the regular files below DIR (relative to the scratch root),
// without the .kolv directories (DIR may hold several repositories).
std::map<std::string, std::string> stamps(const Scratch &s, const std::string &dir) {
    std::map<std::string, std::string> out;
    walk_tree(s.path(dir), [&](const std::string &name, const struct stat &st) {
        // For a name without a slash rfind gives npos, and npos + 1 is 0, so the whole name is
        // compared and a .kolv at the top is left out as well.
        if (name.substr(name.rfind('/') + 1) == ".kolv")
            return false;
        if (S_ISREG(st.st_mode))
            out[name] = std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) +
                        "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                        std::to_string(st.st_ino);
        return true;
    });
    return out;
}

// Shared state: reset fills it and nothing_lost reads it. It describes one work copy only, so the
// check must follow the run on the copy reset last, with no other reset in between.
std::map<std::string, std::string> reset_stamps;   // of the copy the last reset made

}  // namespace

void reset(const Scratch &s, const std::string &from, const std::string &to) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Removing a tree that does not exist is no error, so the first reset of a scratch needs no
    // special case.
    fs::remove_all(s.path(to), ec);
    EXPECT_FALSE(ec) << "cannot remove " << to << ": " << ec.message();
    // Symbolic links are copied as links, not followed.
    fs::copy(s.path(from), s.path(to),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    EXPECT_FALSE(ec) << "cannot copy " << from << ": " << ec.message();
    fs::remove_all(s.path("tmp"), ec);
    fs::create_directory(s.path("tmp"), ec);
    EXPECT_FALSE(ec) << "cannot make tmp: " << ec.message();
    // Taken from the copy, not from FROM: copying makes new inodes, so stamps of the original
    // would never match.
    reset_stamps = stamps(s, to);
}

void build_sides(const Scratch &s, const std::string &dir) {
    write_tree(s, dir + "/a");
    plain(s, dir, {"--update", "a"});
    // Copied after the update, so that both sides start with the same files and the same recorded
    // history.
    s.copy_tree(dir + "/a", dir + "/b");
    // b's copy of the history is older than a's, so that what a drops later is newer than
    // b's sighting of it and b deletes it.
    snapfix::age(s, dir + "/a/.kolv/current.kolv", 100);
    snapfix::age(s, dir + "/b/.kolv/current.kolv", 200);
    s.mkdir(dir + "/out");
    // This patch is also copied into p2, where it is the old target that the makepatch scenarios
    // replace.
    plain(s, dir, {"--makepatch", "a", "b", "-o", "out/p.kolv"});
    // Left unrecorded, so that the update scenarios, which start from p1, have something to
    // record.
    change_tree(s, dir + "/a");
}

// The state "small": twins a and b of a few files, then on a a rename, a change, a deletion,
// a new file and a directory turned into a file, recorded.
void build_small(const Scratch &s) {
    const std::string dir = "small";
    // Inside this loop the name content is the text of the pair and hides the function content.
    for (const auto &[name, content] : std::vector<std::pair<std::string, std::string>>{
             {"x", "renamed\n"}, {"c", "changed\n"}, {"gone", "deleted\n"}, {"d/inside", "dir\n"},
             {"keep1", "keep one\n"}, {"keep2", "keep two\n"}})
        s.write(dir + "/a/" + name, content);
    plain(s, dir, {"--update", "a"});
    s.copy_tree(dir + "/a", dir + "/b");
    snapfix::age(s, dir + "/a/.kolv/current.kolv", 100);
    snapfix::age(s, dir + "/b/.kolv/current.kolv", 200);
    // A failed ASSERT returns from this function only; build_states and the test go on.
    ASSERT_EQ(::rename(s.path(dir + "/a/x").c_str(), s.path(dir + "/a/z").c_str()), 0);
    s.write(dir + "/a/c", "changed on a\n");
    s.remove(dir + "/a/gone");
    s.write(dir + "/a/n", "new\n");
    // The directory has to go before a file can take its name.
    s.remove(dir + "/a/d");
    s.write(dir + "/a/d", "a file now\n");
    // Only a is recorded again; b stays at the first state, and the merge from a has to bring over
    // all the changes.
    plain(s, dir, {"--update", "a"});
}

// The state "empty": the repository a of write_tree with 60 more small files in four
// directories, recorded, and the empty repository e, recorded.
void build_empty(const Scratch &s) {
    write_tree(s, "empty/a");
    for (int d = 0; d < 4; d++)
        for (int i = 0; i < 15; i++) {
            std::string name = "many/m" + std::to_string(d) + "/f" + std::to_string(i);
            s.write("empty/a/" + name, content(name, 50 + 11 * i + d) + "\n");
        }
    plain(s, "empty", {"--update", "a"});
    s.mkdir("empty/e");
    plain(s, "empty", {"--update", "e"});
}

// The p states build on each other, each as a copy, so the earlier ones stay as they were. A name
// that matches none of the tests ends with p1 and p2 built, as "p2" does.
void build_states(const Scratch &s, const std::string &upto) {
    if (upto == "small") {
        build_small(s);
        return;
    }
    if (upto == "empty") {
        build_empty(s);
        return;
    }
    build_sides(s, "p1");
    if (upto == "p1")
        return;
    s.copy_tree("p1", "p2");
    plain(s, "p2", {"--update", "a"});
    if (upto == "p3") {
        s.copy_tree("p2", "p3");
        // Replaces the patch made while a and b were equal with one that carries a's changes,
        // which the patch merges then apply to b.
        plain(s, "p3", {"--makepatch", "a", "b", "-o", "out/p.kolv"});
    }
    if (upto == "f") {
        // Versions 1 and 2 lie 300 days back, version 3 is recorded now: forgetting all but
        // the last 100 days drops the history of 1 and 2 and the pairs last seen in them.
        s.copy_tree("p2", "f");
        // 300 * 86400 seconds are 300 days. The history is aged before the next update, so that
        // only the version recorded by it has the present time.
        snapfix::age(s, "f/a/.kolv/current.kolv", 300 * 86400);
        s.write("f/a/d0/late.txt", "late\n");
        plain(s, "f", {"--update", "a"});
    }
}

Scenario scenario(const std::string &name) {
    // What a merge run again after one that was cut short may say about the files the first
    // run moved into the trash.
    const std::vector<std::string> deleted = {
        "Put back * files an earlier merge had moved to the trash",
        "Kept * files from an earlier merge in <*>",
        "DELETE: File is probably already in trash, continuing",
        "DELETE: File '*' is already gone, continuing"};
    Scenario sc;
    // These defaults serve update and forget, which both save a's snapshot; the other branches set
    // their own target and repository.
    sc.target = "a/.kolv/current.kolv";
    sc.repo = "a";
    if (name == "update" || name == "update-local-temp") {
        sc.pristine = "p1";
        sc.args = {"--update", "a"};
        if (name == "update-local-temp")
            sc.args.insert(sc.args.begin(), "--local-temp");
    } else if (name == "makepatch" || name == "makepatch-compressed") {
        sc.pristine = "p2";
        sc.args = {"--makepatch", "a", "b", "-o", "out/p.kolv"};
        if (name == "makepatch-compressed")
            sc.args.insert(sc.args.begin(), "-z");
        sc.target = "out/p.kolv";
        sc.exact = true;
    } else if (name == "merge-patch" || name == "merge-patch-copying" ||
               name == "merge-repository") {
        // A merge from the repository reads a directly and can start from p2; a merge from a patch
        // needs the one that p3 holds.
        sc.pristine = name == "merge-repository" ? "p2" : "p3";
        sc.args = {"--always-replace", "--merge", name == "merge-repository" ? "a" : "out/p.kolv",
                   "b"};
        if (name == "merge-patch-copying")
            sc.args.insert(sc.args.begin(), "--always-copy");
        sc.target = "b/.kolv/current.kolv";
        sc.saves = false;
        sc.repo = "b";
        sc.rerun_notes = deleted;
    } else if (name == "merge-small") {
        sc.pristine = "small";
        sc.args = {"--always-replace", "--merge", "a", "b"};
        sc.target = "b/.kolv/current.kolv";
        sc.saves = false;
        sc.repo = "b";
        sc.rerun_notes = deleted;
    } else if (name == "merge-into-empty") {
        sc.pristine = "empty";
        sc.args = {"--merge", "a", "e"};
        sc.target = "e/.kolv/current.kolv";
        sc.saves = false;
        // The trash notes are not allowed here, so a rerun that prints one of them fails.
        sc.repo = "e";
    } else if (name == "forget") {
        sc.pristine = "f";
        // With a limit of 100 days the versions aged by 300 days fall outside it and the one just
        // recorded stays.
        sc.args = {"--remember", "100", "--forget", "a"};
        sc.history = true;
    } else {
        ADD_FAILURE() << "no scenario " << name;
    }
    // The digest cache is written in place: a run killed amid its writes may leave it torn,
    // and the rerun then finds it so, reads the files instead and makes the cache anew.
    sc.rerun_notes.push_back(
        "Digest cache <*> is damaged; reading the files instead and making it anew");
    return sc;
}

Expected reference(const Scratch &s, const Scenario &sc) {
    Expected e;
    reset(s, sc.pristine, "w");
    // The old state has to be read before the command runs in the same work copy.
    e.old_target = bytes(s, "w/" + sc.target);
    e.old_tree = s.files("w/" + sc.repo);
    std::set<std::string> before = s.contents("w/" + sc.repo);
    plain(s, "w", sc.args);
    e.new_target = bytes(s, "w/" + sc.target);
    e.tree = s.files("w/" + sc.repo);
    if (sc.saves) {
        e.list = plain(s, "w", {"--show-deleted", "--list", sc.target}).out;
        e.history = plain(s, "w", {"--history", sc.target}).out;
    }
    // Kept holds the digests found both before and after, known those found at either time. With A
    // and B before and B and C after, kept is B and known is A, B and C: a killed run may lose A,
    // which the command drops anyway, but not B.
    for (auto &[name, digest] : e.tree) {
        if (before.count(digest))
            e.kept.insert(digest);
        e.known.insert(digest);
    }
    e.known.insert(before.begin(), before.end());
    EXPECT_TRUE(s.no_temporary_left());

    // The first run has changed the work copy. Counting must start from the pristine state again,
    // as every trial does, or the call numbers would not match theirs.
    reset(s, sc.pristine, "w");
    Run counted = run(s, "w", sc.args, Fault{}, true);
    EXPECT_EQ(counted.result.status, 0) << counted.result.err;
    e.trace = counted.trace;
    return e;
}

::testing::AssertionResult target_old_or_new(const Scratch &s, const Scenario &sc,
                                             const Expected &e) {
    std::string now = bytes(s, "w/" + sc.target);
    if (now == e.old_target || now == e.new_target)
        return ::testing::AssertionSuccess();
    // Only a saving command whose output may differ in its bytes from run to run goes on to the
    // comparison by listing. For the others the bytes already decide.
    if (!sc.saves || sc.exact)
        return ::testing::AssertionFailure() << sc.target << " is neither the old nor the new file";
    RunResult info = kolv_in(s, "w", {"--info", sc.target});
    if (info.status != 0)
        return ::testing::AssertionFailure() << sc.target << " does not open: " << info.err;
    // Deleted entries are listed too, so a new file that lost the record of a deletion does not
    // pass.
    RunResult list = kolv_in(s, "w", {"--show-deleted", "--list", sc.target});
    if (list.status != 0 || list.out != e.list)
        return ::testing::AssertionFailure() << sc.target << " is neither old nor new:\n"
                                             << list.out << list.err;
    if (sc.history && kolv_in(s, "w", {"--history", sc.target}).out != e.history)
        return ::testing::AssertionFailure() << sc.target << " has another history";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult target_unchanged(const Scratch &s, const Scenario &sc,
                                            const Expected &e) {
    if (bytes(s, "w/" + sc.target) == e.old_target)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << sc.target << " changed";
}

::testing::AssertionResult nothing_lost(const Scratch &s, const Scenario &sc, const Expected &e) {
    // A merge changes the files of REPO, so they are judged by content. A file written only in
    // part has a digest outside known and is reported by name; a kept content that has vanished is
    // caught by all_kept.
    if (!sc.saves || sc.repo.empty()) {
        for (auto &[name, digest] : s.files("w/" + sc.repo))
            if (!e.known.count(digest))
                return ::testing::AssertionFailure() << name << " holds foreign content";
        return all_kept(e.kept, s.contents("w/" + sc.repo));
    }
    // The files as reset() left them: what changes a file changes its size, time or inode,
    // which is cheaper to see than its digest.
    std::map<std::string, std::string> before;
    // The stamps cover the whole work copy: for repository a, "a/d0/f0.txt" becomes "d0/f0.txt",
    // as the stamps of "w/a" name it. The slash in the prefix keeps out a sibling whose name
    // merely starts the same way.
    const std::string prefix = sc.repo + "/";
    for (const auto &[name, stamp] : reset_stamps)
        if (name.compare(0, prefix.size(), prefix) == 0)
            before[name.substr(prefix.size())] = stamp;
    // Comparing the whole maps also finds a file that was added or is gone.
    if (stamps(s, "w/" + sc.repo) != before)
        return ::testing::AssertionFailure() << "the files of " << sc.repo << " changed";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult no_strays(const Scratch &s) {
    std::vector<std::string> left = strays(s, "w");
    if (left.empty())
        return ::testing::AssertionSuccess();
    auto f = ::testing::AssertionFailure() << "temporary files left:";
    for (const auto &n : left)
        f << " " << n;
    return f;
}

::testing::AssertionResult rerun_succeeds(const Scratch &s, const Scenario &sc,
                                          const Expected &e) {
    // Runs in the work copy just as the killed run left it, without a reset, and changes it; the
    // checks of the state after the kill have to come first.
    RunResult r = kolv_in(s, "w", sc.args);
    std::string err;
    // Each line must match one of the notes as a whole, and a line that matches none fails the
    // check even when the status is 0.
    for (const auto &line : lines_of(r.err)) {
        bool allowed = false;
        for (const auto &note : sc.rerun_notes)
            allowed = allowed || matches(line, note);
        if (!allowed)
            err += line + "\n";
    }
    if (r.status != 0 || !err.empty())
        return ::testing::AssertionFailure() << "rerun: status " << r.status << ", " << r.err;
    if (sc.exact && bytes(s, "w/" + sc.target) != e.new_target)
        return ::testing::AssertionFailure() << "rerun wrote another " << sc.target;
    // The listing must be that of a single clean run whether the kill came before or after the new
    // file took its place, so repeating a finished command may not alter what is recorded.
    if (sc.saves) {
        RunResult list = kolv_in(s, "w", {"--show-deleted", "--list", sc.target});
        if (list.out != e.list)
            return ::testing::AssertionFailure() << "rerun recorded:\n" << list.out << list.err;
        if (sc.history && kolv_in(s, "w", {"--history", sc.target}).out != e.history)
            return ::testing::AssertionFailure() << "rerun recorded another history";
    }
    // Compares names and digests, so a file left over, missing or different fails.
    if (s.files("w/" + sc.repo) != e.tree)
        return ::testing::AssertionFailure() << "rerun left " << sc.repo << " unlike a clean run";
    // The trash may keep, in folders of their own, only the files of the run that was killed.
    if (!sc.saves) {
        std::string trash = s.path("w/" + sc.repo + "/.kolv/trash");
        DIR *d = opendir(trash.c_str());
        // A trash directory that cannot be opened, as when there is none, gives no entries and
        // passes.
        while (dirent *entry = d ? readdir(d) : nullptr) {
            std::string n = entry->d_name;
            if (n != "." && n != ".." && n.rfind(".kept-", 0) != 0) {
                // Closed here as well, since this return skips the closedir after the loop.
                closedir(d);
                return ::testing::AssertionFailure() << "rerun left the trash behind: " << n;
            }
        }
        if (d)
            closedir(d);
    }
    // Checked last, because a temporary file left by a kill just before the rename is to be gone
    // once this run has ended.
    return no_strays(s);
}

}  // namespace ft
