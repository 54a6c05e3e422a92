// views_test.cc — --info, --history and --dump end to end: exact output of snapshots made
// by hand and by --update, headers with several arguments, standard input, refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "context.h"
#include "dbstruct.h"
#include "dbutil.h"
#include "package.h"
#include "scratch.h"
#include "snapshot_fixture.h"

namespace {

// The order here carries no meaning: the names are only looked up one at a time in a dump, which
// may list them in another order.
const std::vector<std::string> kTables = {"id_meta",       "md_nrecno",     "nrecno_md",
                                          "nrecno_lastmd", "md_lastnrecno", "version_timestamp",
                                          "nhash_nrecno",  "nrecno_name"};

// Extra environment for the child. The expected texts spell out dates in UTC, so without this the
// result would depend on the time zone of the machine running the tests.
const std::vector<std::string> kUtc = {"TZ=UTC"};

// Writes the snapshot FILE of scratch S: version 2 made at fixed times on "fixture-host",
// the names "a" and "b" with one content in version 1, "b" with another in version 2.
void make_fixture(const Scratch &s, const std::string &file) {
    // Set before the context is opened, so that temporary files made on its behalf land inside the
    // scratch directory.
    ScopedEnv tmpdir("TMPDIR", s.path("tmp"));
    kolv_db_context *c = db_context_open(nullptr, 0);
    // ASSERT macros return from the enclosing function, so this helper has to be void. A failure
    // here ends the helper, not the test that called it.
    ASSERT_NE(c, nullptr);
    c->version = 2;
    // Equals the time put_version stores for version 2 below: 1000000000 + 86400.
    c->timestamp = 1000086400;
    // The context holds this string on the heap, so the old one is freed and its replacement comes
    // from strdup, never from a literal.
    free(c->origin);
    c->origin = strdup("fixture-host");
    kolv_md d, e;
    // Any two different fill bytes will do: the digests only have to be unequal to stand for two
    // contents.
    memset(&d, 0x11, sizeof d);
    memset(&e, 0x22, sizeof e);
    // The last two arguments are the first and last version of the pair. These calls give three
    // name-content pairs over two names and two digests, and the record counts in kFixtureInfo
    // follow from that.
    snapfix::record_pair(c, "a", d, 1, 2);
    snapfix::record_pair(c, "b", d, 1, 1);
    snapfix::record_pair(c, "b", e, 2, 2);
    for (uint32_t v : {1u, 2u})
        snapfix::put_version(c, v, 1000000000 + (v - 1) * 86400);
    ASSERT_EQ(db_context_save(c, s.path(file).c_str()), 0);
    db_context_free(c);
}

// Tables with one record per pair hold 3: (a, d), (b, d) and (b, e). Those counted by name, by
// digest or by version hold 2 each.
const char *const kFixtureInfo =
    "Origin: fixture-host\n"
    "Timestamp: 1000086400; Mon Sep 10 01:46:40 2001\n"
    "Version: 2\n"
    "Database id_meta: Database contains 3 records\n"
    "Database md_nrecno: Database contains 3 records\n"
    "Database nrecno_md: Database contains 3 records\n"
    "Database nrecno_lastmd: Database contains 2 records\n"
    "Database md_lastnrecno: Database contains 2 records\n"
    "Database version_timestamp: Database contains 2 records\n"
    "Database nrecno_name: Database contains 2 records\n"
    "Database nhash_nrecno: Database contains 2 records\n";

// The version is padded to four columns. The stamps lie 86400 seconds apart, so the second line
// shows the same time of day one day later.
const char *const kFixtureHistory =
    "   1 1000000000 Sun Sep  9 01:46:40 2001\n"
    "   2 1000086400 Mon Sep 10 01:46:40 2001\n";

// The dump lines of the package FILE, sizes taken from its items as the library unpacks them.
std::string dump_of(const Scratch &s, const std::string &file) {
    // Item order in the package becomes line order here. Sizes are read back rather than written
    // into the test, because those of the database files are not fixed by the fixture.
    std::string out;
    for (const auto &[name, content] : snapfix::package_items(s, file))
        out += name + " (" + std::to_string(content.size()) + " bytes)\n";
    return out;
}

}  // namespace

TEST(Inspect, InfoHistoryAndDumpOfASnapshotFile) {
    Scratch s;
    make_fixture(s, "fixture.kolv");
    // Taken after the fixture exists and before the first command, so that a later difference can
    // only come from the commands.
    std::string listing = s.listing();

    auto r = s.kolv({"--info", "fixture.kolv"}, "", kUtc);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kFixtureInfo);
    EXPECT_EQ(r.err, "");

    r = s.kolv({"--history", "fixture.kolv"}, "", kUtc);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kFixtureHistory);
    EXPECT_EQ(r.err, "");

    // Each size is one more than the length of the text: "1000086400" has 10 characters, "2" has 1
    // and "fixture-host" has 12.
    std::string want = "timestamp (11 bytes)\nversion (2 bytes)\norigin (13 bytes)\n";
    std::string dumped = dump_of(s, "fixture.kolv");
    // Checks the helper's own answer against known sizes first, so that the comparison with the
    // program's output does not rest on dump_of alone.
    ASSERT_EQ(dumped.substr(0, want.size()), want);
    // The newline and the " (" pin the whole name, so a table whose name merely contains another
    // cannot satisfy the search. A newline always precedes a table, since three other items come
    // first.
    for (const auto &t : kTables)
        EXPECT_NE(dumped.find("\n" + t + " ("), std::string::npos) << t;
    r = s.kolv({"--dump", "fixture.kolv"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, dumped);
    EXPECT_EQ(r.err, "");

    EXPECT_EQ(s.listing(), listing);   // read-only commands change nothing
    EXPECT_TRUE(s.no_temporary_left());
}

TEST(Inspect, SeveralArgumentsGetHeadersOnStandardError) {
    Scratch s;
    make_fixture(s, "one.kolv");
    make_fixture(s, "two.kolv");
    // Both files are built from the same fixed values, so one expected text serves for each of
    // them, dump sizes included.
    const struct {
        const char *option;
        std::string each;
    } cases[] = {
        {"--info", kFixtureInfo},
        {"--history", kFixtureHistory},
        {"--dump", dump_of(s, "one.kolv")},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.option);
        // Naming one.kolv twice shows that an argument is handled again in full, not skipped as a
        // duplicate.
        auto r = s.kolv({k.option, "one.kolv", "two.kolv", "one.kolv"}, "", kUtc);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, k.each + k.each + k.each);
        // A blank line goes before every header except the first. Standard output stays a plain
        // concatenation, free of headers.
        EXPECT_EQ(r.err, "*** one.kolv ***\n\n*** two.kolv ***\n\n*** one.kolv ***\n");
        EXPECT_TRUE(s.no_temporary_left());
    }
}

TEST(Inspect, DashReadsTheSnapshotFromStandardInput) {
    Scratch s;
    make_fixture(s, "fixture.kolv");
    // The snapshot is binary; std::string keeps its length, so zero bytes inside do not cut it
    // short.
    std::string bytes = s.read("fixture.kolv");
    auto r = s.kolv({"--info", "-"}, bytes, kUtc);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kFixtureInfo);
    // A single argument gets no header, and "-" is no exception.
    EXPECT_EQ(r.err, "");
    r = s.kolv({"--history", "-"}, bytes, kUtc);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kFixtureHistory);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(s.no_temporary_left());
}

TEST(Inspect, RepositoryAfterUpdates) {
    Scratch s;
    s.write("repo/x", "same\n");
    s.write("repo/sub/y", "same\n");
    ASSERT_EQ(s.kolv({"--update", "repo"}).status, 0);

    ScopedEnv tmpdir("TMPDIR", s.path("tmp"));
    kolv_db_context *c = db_context_open(s.path("repo/.kolv/current.kolv").c_str(), 0);
    ASSERT_NE(c, nullptr);
    // Copied into a std::string because the context's own string must not be used after
    // db_context_free.
    std::string origin = c->origin;
    uint32_t t1 = get_version_timestamp(c, 1);
    uint32_t stamp = c->timestamp;
    db_context_free(c);
    setenv("TZ", "UTC", 1);
    tzset();
    time_t tt = stamp;
    // The text from asctime already ends in a newline, which is why the expected output below adds
    // none after it.
    std::string when = asctime(gmtime(&tt));

    // Two files with one content: duplicates of one key count one by one.
    auto r = s.kolv({"--info", "repo"}, "", kUtc);
    EXPECT_EQ(r.status, 0);
    // Both files share one digest under two names. Tables with a record per pair or per name
    // therefore hold 2, while md_lastnrecno, with one record per digest, holds 1.
    EXPECT_EQ(r.out, "Origin: " + origin + "\n"
                     "Timestamp: " + std::to_string(stamp) + "; " + when +
                     "Version: 1\n"
                     "Database id_meta: Database contains 2 records\n"
                     "Database md_nrecno: Database contains 2 records\n"
                     "Database nrecno_md: Database contains 2 records\n"
                     "Database nrecno_lastmd: Database contains 2 records\n"
                     "Database md_lastnrecno: Database contains 1 records\n"
                     "Database version_timestamp: Database contains 1 records\n"
                     "Database nrecno_name: Database contains 2 records\n"
                     "Database nhash_nrecno: Database contains 2 records\n");
    EXPECT_EQ(r.err, "");
    // With a single version, the time stored for it and the snapshot's own timestamp must agree.
    EXPECT_EQ(t1, stamp);

    // Nothing in the repository changes between these runs, yet each one must still add a version,
    // giving three with the first update.
    ASSERT_EQ(s.kolv({"--update", "repo"}).status, 0);
    ASSERT_EQ(s.kolv({"--update", "repo"}).status, 0);
    r = s.kolv({"--history", "repo"}, "", kUtc);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines;
    // The loop condition also sets nl. Text after the last newline would be dropped, so "a\nb\n"
    // yields two lines and no empty third.
    for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(r.out.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 3u) << r.out;
    // Only the padded number and the space after it are compared, for example "   3 ", since the
    // times come from the real clock.
    for (unsigned v = 1; v <= 3; ++v)
        EXPECT_EQ(lines[v - 1].substr(0, 5), "   " + std::to_string(v) + " ");
    EXPECT_TRUE(s.no_temporary_left());
}

TEST(Inspect, RefusalsFailWithStatusOne) {
    Scratch s;
    make_fixture(s, "good.kolv");
    s.write("not-a-snapshot", "plain text, no package\n");
    // In the second case good.kolv appears once in each stream although it is named twice: output
    // made before the failure is kept, and the argument after it is never reached. The missing
    // file gets the separating blank line but no header.
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::string out, err;
    } cases[] = {
        {"missing file", {"--history", "missing.kolv"}, "",
         "Failed to open <missing.kolv>: No such file or directory\n"},
        {"stops at the first failure",
         {"--info", "good.kolv", "missing.kolv", "good.kolv"},
         kFixtureInfo,
         "*** good.kolv ***\n\nFailed to open <missing.kolv>: No such file or directory\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        auto r = s.kolv(k.args, "", kUtc);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, k.out);
        EXPECT_EQ(r.err, k.err);
        EXPECT_TRUE(s.no_temporary_left());
    }
}

TEST(Inspect, ATableOfTheWrongKindIsRefused) {
    Scratch s;
    // A Recno file stored where the B-tree "id_meta" belongs.
    ScopedEnv tmpdir("TMPDIR", s.path("tmp"));
    std::string table = s.path("table");
    DB *db = nullptr;
    ASSERT_EQ(db_create(&db, nullptr, 0), 0);
    ASSERT_EQ(db->open(db, nullptr, table.c_str(), nullptr, DB_RECNO, DB_CREATE, 0664), 0);
    // Closing writes the database out to its file, so it has to happen before the file is packed.
    db->close(db, 0);
    package *p = package_open(nullptr, 0);
    ASSERT_NE(p, nullptr);
    // The item name alone decides which table the file is taken for, so this puts a Recno database
    // in the place of id_meta.
    ASSERT_EQ(package_add_file(p, "id_meta", table.c_str()), 0);
    ASSERT_EQ(package_save(p, s.path("bad.kolv").c_str()), 0);
    package_remove(p);

    for (const char *option : {"--info", "--history", "--dump"}) {
        SCOPED_TRACE(option);
        auto r = s.kolv({option, "bad.kolv"});
        EXPECT_EQ(r.status, 1);
        // Even --dump, which prints only names and sizes, must fail before it writes anything.
        EXPECT_EQ(r.out, "");
        // The temporary directory gets a random six-character suffix on each run; a fixed one
        // takes its place so that the whole message can be compared.
        std::string err = std::regex_replace(r.err, std::regex("pkg[A-Za-z0-9]{6}"), "pkgXXXXXX");
        EXPECT_EQ(err, "BDB0506 call implies an access method which is inconsistent with "
                       "previous calls\nopen(" + s.path("tmp/pkgXXXXXX/0") +
                           "): Invalid argument\n");
        EXPECT_TRUE(s.no_temporary_left());
    }
}
