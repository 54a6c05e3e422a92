// context_test.cc — opening, saving and freeing snapshots; the text items, the tables' checks as
// a snapshot meets them and the origin check; the saved table files as an independent reader
// sees them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cmdline.h"
#include "context.h"
#include "dbutil.h"
#include "package.h"
#include "scratch.h"
#include "snapshot_fixture.h"
#include "update.h"

using namespace snapfix;

namespace {

// Pairs a table's item name in the package with the context member that holds its open handle, so
// that a test can visit all tables in one loop.
struct table_handle {
    const char *name;
    DB *kolv_db_context::*db;
};

const table_handle all_tables[] = {
    {"id_meta", &kolv_db_context::db_id_meta},
    {"md_nrecno", &kolv_db_context::db_md_nrecno},
    {"nrecno_md", &kolv_db_context::db_nrecno_md},
    {"nrecno_lastmd", &kolv_db_context::db_nrecno_lastmd},
    {"md_lastnrecno", &kolv_db_context::db_md_lastnrecno},
    {"version_timestamp", &kolv_db_context::db_version_timestamp},
    {"nhash_nrecno", &kolv_db_context::db_nhash_nrecno},
    {"nrecno_name", &kolv_db_context::db_nrecno_name},
};

// Keeps the order of the items and any repeats, so comparing the result with a list also checks
// the order in which the package was written.
std::vector<std::string> names_of(const std::vector<std::pair<std::string, std::string>> &items) {
    std::vector<std::string> names;
    for (const auto &i : items)
        names.push_back(i.first);
    return names;
}

// Returns the first item of that name. A missing one is recorded as a test failure and yields an
// empty string, so the caller runs on and may report a second mismatch.
std::string content_of(const std::vector<std::pair<std::string, std::string>> &items,
                       const std::string &name) {
    for (const auto &i : items)
        if (i.first == name)
            return i.second;
    ADD_FAILURE() << "no item " << name;
    return "";
}

// Cut to 32 bits, the width of the context's timestamp. Tests take it before and after an open and
// accept any value between, since the clock may tick meanwhile.
uint32_t now() {
    return static_cast<uint32_t>(std::time(nullptr));
}

// Returns the command's standard output and error as one text. *status becomes the exit status, or
// -1 if the command did not exit normally; when popen fails it is left as the caller set it.
std::string run_command(const std::string &cmd, int *status) {
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    EXPECT_NE(p, nullptr);
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    // Reads until end of file before pclose, so the command can write all its output and finish by
    // itself.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

std::string hex(const void *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // The byte has to be unsigned: a negative char would be widened with its sign, and the
        // shift would then give an index outside digits.
        unsigned char b = static_cast<const unsigned char *>(p)[i];
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Shows the object's bytes as they lie in memory, so integers appear in host byte order: a 32-bit
// 1 reads "01000000" on a little-endian machine.
template <typename T> std::string hex(const T &v) {
    return hex(&v, sizeof v);
}

}  // namespace

TEST(ContextOpen, MissingFileWithoutForceFailsAndLeavesNothing) {
    ScratchDir s;
    std::string fn = s.path("absent.kolv");
    kolv_db_context *c = nullptr;
    auto io = capture([&] { c = db_context_open(fn.c_str(), 0); });
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(io.out, "");
    EXPECT_EQ(io.err, "Failed to open <" + fn + ">: No such file or directory\n");
    // A failed open has to clean up whatever it had created for unpacking, besides not creating
    // the snapshot file.
    EXPECT_TRUE(s.no_temporary_left());
    EXPECT_FALSE(s.exists("absent.kolv"));
}

TEST(ContextOpen, MissingFileWithForceIsANewEmptySnapshot) {
    ScratchDir s;
    std::string fn = s.path("new.kolv");
    // The two clock readings bracket the open, so the new snapshot's timestamp can be checked
    // without knowing the exact second.
    uint32_t before = now();
    kolv_db_context *c = db_context_open(fn.c_str(), 1);
    uint32_t after = now();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->version, 0u);
    EXPECT_GE(c->timestamp, before);
    EXPECT_LE(c->timestamp, after);
    EXPECT_STREQ(c->origin, host_name().c_str());
    EXPECT_EQ(c->modified, 0);
    ASSERT_NE(c->package, nullptr);
    // A new snapshot has all of its tables open and empty, so later code can use the handles
    // without checking each for null.
    for (const auto &t : all_tables) {
        SCOPED_TRACE(t.name);
        ASSERT_NE(c->*t.db, nullptr);
        EXPECT_EQ(count_records(c->*t.db), 0);
    }
    EXPECT_FALSE(s.exists("new.kolv"));   // opening writes nothing

    ASSERT_EQ(db_context_save(c, fn.c_str()), 0);
    EXPECT_EQ(db_context_free(c), 0);
    EXPECT_TRUE(s.no_temporary_left());

    auto items = package_items(fn);
    // The comparison covers names and order. Order matters to the reader, as the test with a
    // foreign item in front shows.
    EXPECT_EQ(names_of(items), kSnapshotItems);
    EXPECT_EQ(content_of(items, "version"), "0\n");
    EXPECT_EQ(content_of(items, "origin"), host_name() + "\n");
    std::string ts = content_of(items, "timestamp");
    // Must stop the test here if the item is empty, since back() on an empty string is undefined
    // and stoul would throw.
    ASSERT_FALSE(ts.empty());
    EXPECT_EQ(ts.back(), '\n');
    uint32_t saved = static_cast<uint32_t>(std::stoul(ts));
    EXPECT_GE(saved, before);
    EXPECT_LE(saved, after);
}

TEST(ContextSave, ValuesAndEntriesSurviveAReopen) {
    ScratchDir s;
    std::string fn = s.path("snap.kolv");
    kolv_db_context *c = db_context_open(nullptr, 0);
    ASSERT_NE(c, nullptr);
    c->version = 5;
    // The item is written as a signed 32-bit number: 3000000000 - 4294967296 = -1294967296.
    // Reading it back has to undo this and give 3000000000 again.
    c->timestamp = 3000000000u;   // beyond the signed range: stored as a negative number
    // The origin is a heap string held by the context, so the old one is freed before a strdup
    // copy takes its place.
    free(c->origin);
    c->origin = strdup("far-away-host");
    kolv_md md = md_of(0x40);
    record_pair(c, "dir/file", md, 2, 5);
    put_version(c, 5, 1234567);
    ASSERT_EQ(db_context_save(c, fn.c_str()), 0);
    db_context_free(c);

    auto items = package_items(fn);
    EXPECT_EQ(content_of(items, "timestamp"), "-1294967296\n");
    EXPECT_EQ(content_of(items, "version"), "5\n");
    EXPECT_EQ(content_of(items, "origin"), "far-away-host\n");

    c = db_context_open(fn.c_str(), 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->timestamp, 3000000000u);
    EXPECT_EQ(c->version, 5u);
    EXPECT_STREQ(c->origin, "far-away-host");
    kolv_name n = name_of("dir/file");
    kolv_nrecno nr{0};
    EXPECT_EQ(get_nrecno_by_name(c, &n, &nr, 0), 1);
    // Record numbers start at 1, so the first name recorded gets 1. The lookup found it by name in
    // the reopened tables, and the current digest is then reached through that number.
    EXPECT_EQ(nr.recno, 1u);
    kolv_md cur;
    EXPECT_EQ(get_current_md_by_nrecno(c, &nr, &cur), 1);
    EXPECT_EQ(memcmp(&cur, &md, sizeof md), 0);
    EXPECT_EQ(get_version_timestamp(c, 5), 1234567u);

    // Saving over the file it came from replaces it and keeps the context usable.
    c->version = 6;
    ASSERT_EQ(db_context_save(c, fn.c_str()), 0);
    // Counting records after the save shows that the table handles still work, although the file
    // they were loaded from has just been replaced.
    EXPECT_EQ(count_records(c->db_id_meta), 1);
    db_context_free(c);
    EXPECT_EQ(content_of(package_items(fn), "version"), "6\n");
    EXPECT_TRUE(s.no_temporary_left());
}

TEST(ContextSave, FurtherItemsAreCarriedBehindTheEleven) {
    ScratchDir s;
    std::string first = s.path("first.kolv"), second = s.path("second.kolv");
    kolv_db_context *c = db_context_open(nullptr, 0);
    ASSERT_NE(c, nullptr);
    record_pair(c, "carried", md_of(7), 1, 1);   // a patch carries one content per name
    s.write("content", "carried bytes");
    std::string digest_name = "0123456789abcdef0123456789abcdef";
    // The item's name in the package and the file it is read from are separate: the digest is the
    // name, "content" merely supplies the bytes.
    ASSERT_EQ(package_add_file(c->package, digest_name.c_str(), s.path("content").c_str()), 0);
    ASSERT_EQ(db_context_save(c, first.c_str()), 0);
    db_context_free(c);

    // Opening unpacks the eleven; the item behind them is still written by the next save.
    c = db_context_open(first.c_str(), 0);
    ASSERT_NE(c, nullptr);
    // Nothing has asked for the further item since the open, so the save itself has to fetch it
    // from the first package and pass it on.
    ASSERT_EQ(db_context_save(c, second.c_str()), 0);
    db_context_free(c);
    auto items = package_items(second);
    std::vector<std::string> expected = kSnapshotItems;
    expected.push_back(digest_name);
    EXPECT_EQ(names_of(items), expected);
    EXPECT_EQ(content_of(items, digest_name), "carried bytes");
    // The added file still belongs to the caller: neither saving nor freeing the context may
    // remove it.
    EXPECT_TRUE(s.exists("content"));
    EXPECT_TRUE(s.no_temporary_left());
}

// Opening reads the snapshot's own items and nothing else: an item of another name before them
// ends the lookups (the snapshot then opens empty) and is not unpacked.
TEST(ContextOpen, UnpacksOnlyTheSnapshotItems) {
    ScratchDir s;
    std::string fn = s.path("snap.kolv"), odd = s.path("odd.kolv");
    kolv_db_context *c = db_context_open(nullptr, 0);
    ASSERT_NE(c, nullptr);
    c->version = 4;
    record_pair(c, "x", md_of(1), 4, 4);
    ASSERT_EQ(db_context_save(c, fn.c_str()), 0);
    db_context_free(c);
    std::vector<crafted_item> items = {{"0123456789abcdef0123456789abcdef", "content", ""}};
    // The snapshot's own items follow complete and in their usual order, so the foreign item in
    // front is the sole reason why they are not found.
    for (const auto &[name, content] : package_items(fn))
        items.push_back({name, content, ""});
    write_package(odd, items);

    c = db_context_open(odd.c_str(), 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->package->unpacked, 0u);
    // The stored version is 4 and one name is recorded, yet the context shows 0 and no names, as a
    // new snapshot would.
    EXPECT_EQ(c->version, 0u);
    EXPECT_EQ(count_records(c->db_nrecno_name), 0);
    db_context_free(c);
    EXPECT_TRUE(s.no_temporary_left());
}

// Behind its own items a package may carry one content per name its snapshot records.
TEST(ContextOpen, APackageHoldsAtMostOneContentPerName) {
    ScratchDir s;
    std::string fn = s.path("patch.kolv");
    kolv_db_context *c = db_context_open(nullptr, 0);
    ASSERT_NE(c, nullptr);
    record_pair(c, "a", md_of(1), 1, 1);
    record_pair(c, "b", md_of(2), 1, 1);
    s.write("content", "bytes");
    // Three contents for two names. Adding and saving them succeeds, as the limit is applied when
    // the package is read.
    for (const char *digest : {"c1", "c2", "c3"})
        ASSERT_EQ(package_add_file(c->package, digest, s.path("content").c_str()), 0);
    ASSERT_EQ(db_context_save(c, fn.c_str()), 0);
    db_context_free(c);

    c = db_context_open(fn.c_str(), 0);
    ASSERT_NE(c, nullptr);
    // The limit is the eleven snapshot items plus one per recorded name: 11 + 2 = 13. Item c2 is
    // the 13th and is still delivered; c3 would be the 14th, so asking for it returns -1.
    EXPECT_EQ(package_get_item(c->package, "c2", 0, nullptr), 1);
    int r = 0;
    auto io = capture([&] { r = package_get_item(c->package, "c3", 0, nullptr); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(io.err, "Package holds more items than the 13 it can use; stopped at <c3>\n");
    db_context_free(c);
    EXPECT_TRUE(s.no_temporary_left());
}

TEST(ContextSave, StandardOutputGetsTheSamePackageAsAFile) {
    ScratchDir s;
    std::string fn = s.path("snap.kolv");
    kolv_db_context *c = db_context_open(nullptr, 0);
    ASSERT_NE(c, nullptr);
    c->version = 1;
    record_pair(c, "x", md_of(1), 1, 1);
    ASSERT_EQ(db_context_save(c, fn.c_str()), 0);
    // A null name and "-" both mean standard output. The same context is saved three times in all,
    // and each result has to match the file byte for byte.
    for (const char *target : {static_cast<const char *>(nullptr), "-"}) {
        SCOPED_TRACE(target ? target : "null");
        // Starts at a value that neither success nor failure returns, so a callback that did not
        // run cannot pass for a result.
        int r = -2;
        auto io = capture([&] { r = db_context_save(c, target); });
        EXPECT_EQ(r, 0);
        EXPECT_EQ(io.err, "");
        EXPECT_EQ(io.out, s.read("snap.kolv"));
    }
    // "-" must not be taken as a file name as well.
    EXPECT_FALSE(s.exists("-"));
    db_context_free(c);
}

TEST(ContextOpen, ReadsStandardInput) {
    ScratchDir s;
    std::string fn = s.path("snap.kolv");
    kolv_db_context *c = db_context_open(nullptr, 0);
    ASSERT_NE(c, nullptr);
    c->version = 9;
    c->timestamp = 777;
    record_pair(c, "piped", md_of(3), 9, 9);
    ASSERT_EQ(db_context_save(c, fn.c_str()), 0);
    db_context_free(c);

    // Keeps a duplicate of the real standard input. Descriptor 0 is then pointed at the snapshot
    // file, since "-" makes the open read from there.
    int saved_stdin = dup(0);
    int fd = open(fn.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    dup2(fd, 0);
    close(fd);
    c = db_context_open("-", 0);
    // Standard input is put back before the first check, because a failing ASSERT returns at once
    // and would leave later tests reading the snapshot file.
    dup2(saved_stdin, 0);
    close(saved_stdin);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->version, 9u);
    EXPECT_EQ(c->timestamp, 777u);
    EXPECT_EQ(count_records(c->db_nrecno_name), 1);
    db_context_free(c);
    EXPECT_TRUE(s.no_temporary_left());
}

TEST(ContextSave, AFailedSaveLeavesTheContextUsable) {
    ScratchDir s;
    std::string bad = s.path("no-such-dir/snap.kolv"), good = s.path("snap.kolv");
    kolv_db_context *c = db_context_open(nullptr, 0);
    ASSERT_NE(c, nullptr);
    c->version = 3;
    int r = 0;
    auto io = capture([&] { r = db_context_save(c, bad.c_str()); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(io.err, "open(\"" + bad + "\"): No such file or directory\n");
    // The save reports the missing directory and does not create it. The same context is then
    // saved elsewhere, and version 3 has to arrive there, so the failure did not spoil its state.
    EXPECT_FALSE(s.exists("no-such-dir"));
    ASSERT_EQ(db_context_save(c, good.c_str()), 0);
    db_context_free(c);
    EXPECT_EQ(content_of(package_items(good), "version"), "3\n");
}

TEST(ContextOpen, TablesReportErrorsInTheLibrarysFormat) {
    kolv_db_context *c = db_context_open(nullptr, 0);
    ASSERT_NE(c, nullptr);
    auto io = capture([&] {
        // err appends the text of the error code to the message, while errx just formats its
        // arguments. The handles of an open context print both to standard error without a prefix.
        c->db_id_meta->err(c->db_id_meta, EINVAL, "id_meta::c_get");
        c->db_id_meta->err(c->db_id_meta, EINVAL, "id_meta::c_get");   // repeats are shown
        c->db_nrecno_name->errx(c->db_nrecno_name, "plain %s", "text");
    });
    EXPECT_EQ(io.err, "id_meta::c_get: Invalid argument\nid_meta::c_get: Invalid argument\n"
                      "plain text\n");
    EXPECT_EQ(io.out, "");
    db_context_free(c);
}

TEST(ContextFree, NullIsAllowed) {
    EXPECT_EQ(db_context_free(nullptr), 0);
}

// Each case builds a package with just the text items it names. Numbers may have blanks in front
// and text behind: "  99 trailing" gives 99. The origin is the first line, cut to 255 characters,
// so 300 letters lose 45.
TEST(ContextOpen, TextItemsFallBackToDefaults) {
    const std::string host = host_name();
    const std::optional<std::string> none;
    const struct {
        const char *what;
        std::optional<std::string> timestamp, version, origin;   // none: item absent
        uint32_t want_timestamp;                                  // 0: the present time
        uint32_t want_version;
        std::string want_origin;
    } cases[] = {
        {"numbers", "1234\n", "12\n", "host-a\n", 1234, 12, "host-a"},
        {"garbage", "garbage\n", "abc\n", "\n", 0, 0, host},
        {"zero time", "0\n", "0\n", "host-b", 0, 0, "host-b"},
        {"blanks before numbers", "  99 trailing\n", "\t7", "a b c\nsecond line\n", 99, 7,
         "a b c"},
        {"empty items", "", "", "", 0, 0, host},
        {"no text items", none, none, none, 0, 0, host},
        {"long origin line", "5\n", "1\n", std::string(300, 'h') + "\n", 5, 1,
         std::string(255, 'h')},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        ScratchDir s;
        std::string fn = s.path("snap.kolv");
        std::vector<crafted_item> items;
        if (k.timestamp)
            items.push_back({"timestamp", *k.timestamp, ""});
        if (k.version)
            items.push_back({"version", *k.version, ""});
        if (k.origin)
            items.push_back({"origin", *k.origin, ""});
        write_package(fn, items);
        uint32_t before = now();
        kolv_db_context *c = nullptr;
        auto io = capture([&] { c = db_context_open(fn.c_str(), 0); });
        uint32_t after = now();
        ASSERT_NE(c, nullptr) << io.err;
        EXPECT_EQ(io.err, "");
        // A stored time of 0 counts like a missing one and is replaced by the present time, so
        // such cases are checked against the two clock readings instead of a fixed number.
        if (k.want_timestamp) {
            EXPECT_EQ(c->timestamp, k.want_timestamp);
        } else {
            EXPECT_GE(c->timestamp, before);
            EXPECT_LE(c->timestamp, after);
        }
        EXPECT_EQ(c->version, k.want_version);
        EXPECT_EQ(std::string(c->origin), k.want_origin);
        for (const auto &t : all_tables)   // tables missing from the package start empty
            EXPECT_EQ(count_records(c->*t.db), 0) << t.name;
        db_context_free(c);
        EXPECT_TRUE(s.no_temporary_left());
    }
}

// A table refused by the table checks refuses the snapshot; the messages, the library's own
// included, name the item's file as it lies in the package directory ("@"), whatever name the
// library was given for it.
TEST(ContextOpen, ARefusedTableRefusesTheSnapshot) {
    ScratchDir s;
    std::string fn = s.path("snap.kolv"), table = s.path("table");
    s.write("table", "not a table at all\n");
    // The damaged table is the fourth item. Unpacked files are numbered from 0, which is why the
    // messages name the file "3".
    write_package(fn, {{"timestamp", "1\n", ""}, {"version", "0\n", ""},
                       {"origin", "h\n", ""}, {"id_meta", "", table}});
    std::string before = s.read("snap.kolv");
    kolv_db_context *c = nullptr;
    auto io = capture([&] { c = db_context_open(fn.c_str(), 0); });
    EXPECT_EQ(c, nullptr);
    // Does nothing in the expected case, where c is null; if the open wrongly succeeded, it
    // releases the context before the test goes on.
    db_context_free(c);
    std::string file = s.path("tmp/pkgXXXXXX/3");
    // The package directory's name differs from run to run, so its variable part is masked before
    // the comparison.
    EXPECT_EQ(mask_package_dirs(io.err), "BDB0004 fop_read_meta: " + file +
                                             ": unexpected file type or format\n"
                                             "open(" + file + "): Invalid argument\n");
    EXPECT_EQ(io.out, "");
    EXPECT_TRUE(s.no_temporary_left());
    // A refused open must leave the snapshot file itself untouched, byte for byte.
    EXPECT_EQ(s.read("snap.kolv"), before);
}

TEST(ContextOpen, GarbageTableIsRefusedWithoutRepeatedMessages) {
    ScratchDir s;
    std::string fn = s.path("snap.kolv");
    std::string garbage;
    uint32_t x = 12345;
    for (int i = 0; i < 16384; ++i) {   // a fixed pseudo-random sequence
        // Unsigned arithmetic wraps at 32 bits by definition, so the sequence is the same on each
        // run and machine. The top byte is used because the low bits of such a generator repeat
        // after few steps.
        x = x * 1103515245u + 12345u;
        garbage += static_cast<char>(x >> 24);
    }
    write_package(fn, {{"id_meta", garbage, ""}});
    kolv_db_context *c = nullptr;
    auto io = capture([&] { c = db_context_open(fn.c_str(), 0); });
    EXPECT_EQ(c, nullptr);
    EXPECT_TRUE(s.no_temporary_left());
    std::string err = mask_package_dirs(io.err);
    std::string last = "open(" + s.path("tmp/pkgXXXXXX/0") + "): Invalid argument\n";
    // Guards the subtraction below: the sizes are unsigned, so a shorter text would wrap to a huge
    // position and substr would throw.
    ASSERT_GE(err.size(), last.size());
    EXPECT_EQ(err.substr(err.size() - last.size()), last);
    std::vector<std::string> lines;
    // Splits the text at newlines, with at as the start of the current line. Text after the last
    // newline would be left out, but the check above has shown that the text ends with one.
    for (size_t at = 0, nl; (nl = err.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(err.substr(at, nl - at));
    // What the library says while a table is being checked is kept short, with no line directly
    // repeated. Once the context is open, repeats are shown, as the test of the tables' error
    // format expects.
    EXPECT_LE(lines.size(), 4u) << err;
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_NE(lines[i], lines[i - 1]);
}

// Tables of every page layout a snapshot can have pass the table checks: enough long names for
// internal pages in every table, and a thousand names sharing one content for off-page
// duplicates in "md_nrecno".
TEST(ContextOpen, IntactTablesOfEveryLayoutOpen) {
    ScratchDir s;
    std::string fn = s.path("snap.kolv");
    kolv_db_context *c = db_context_open(nullptr, 1);
    ASSERT_NE(c, nullptr);
    // Long names fill the pages quickly, so 3000 of them push even the table of names beyond a
    // single page.
    const std::string pad(180, 'p');
    for (int i = 0; i < 3000; ++i) {
        kolv_name name = name_of("dir/" + pad + "/file-" + std::to_string(i));
        kolv_md md = md_of(i < 1000 ? 0 : static_cast<unsigned char>(i % 200));
        // The first thousand names share one content. After that the pair i % 200 and i / 200
        // differs for each i: 1234 gives 34 and 6. As i / 200 is at least 5 there, none of them
        // falls together with the shared content.
        md.digest[15] = i < 1000 ? 0 : static_cast<unsigned char>(i / 200);
        kolv_meta meta = {1, 1};
        ASSERT_EQ(write_entry(c, &name, &md, &meta), 0);
    }
    put_version(c, 1, 1700000000);
    c->version = 1;
    ASSERT_EQ(db_context_save(c, fn.c_str()), 0);
    db_context_free(c);

    auto io = capture([&] { c = db_context_open(fn.c_str(), 0); });
    ASSERT_NE(c, nullptr) << io.err;
    EXPECT_EQ(io.err, "");
    EXPECT_EQ(count_records(c->db_id_meta), 3000);
    // Counts each duplicate by itself, so the thousand names under one digest add a thousand
    // records and the total is again 3000.
    EXPECT_EQ(count_records(c->db_md_nrecno), 3000);
    EXPECT_EQ(count_records(c->db_nrecno_name), 3000);
    EXPECT_EQ(count_records(c->db_nhash_nrecno), 3000);
    db_context_free(c);
    EXPECT_TRUE(s.no_temporary_left());
}

TEST(ContextOrigin, FixOriginTakesTheLocalHost) {
    kolv_db_context *c = db_context_open(nullptr, 0);
    ASSERT_NE(c, nullptr);
    free(c->origin);
    c->origin = strdup("elsewhere");
    EXPECT_EQ(db_context_fix_origin(c), 0);
    // The local name replaces whatever origin was there, which is the value that the warning below
    // compares with.
    EXPECT_EQ(std::string(c->origin), host_name());
    db_context_free(c);
}

TEST(ContextOrigin, WarnAsksOnlyForAnotherHost) {
    const std::string prompt = "\rWARNING: Snapshot is not from local host! Continue? [N|y] ";
    // Only an answer beginning with y, in either case, goes on and returns 0. Enter alone or n
    // returns 1, an unknown reply repeats the question, and end of input returns -1 with a message
    // instead of asking for ever.
    const struct {
        const char *what;
        bool same_host;
        const char *input;
        int result;
        int prompts;
        const char *after;   // behind the last prompt
    } cases[] = {
        {"same host", true, "n\n", 0, 0, ""},
        {"just Enter declines", false, "\n", 1, 1, ""},
        {"yes goes on", false, "y\n", 0, 1, ""},
        {"upper-case yes", false, "Yes\n", 0, 1, ""},
        {"no declines", false, "n\n", 1, 1, ""},
        {"unknown reply asks again", false, "x\ny\n", 0, 2, ""},
        {"end of input", false, "", -1, 1, "no answer: standard input is closed\n"},
    };
    ScratchDir s;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        kolv_db_context *c = db_context_open(nullptr, 0);
        ASSERT_NE(c, nullptr);
        // A context opened without a file already carries the local host name, so the same-host
        // case needs no change; the others get a foreign name.
        if (!k.same_host) {
            free(c->origin);
            c->origin = strdup("some-other-host");
        }
        std::string origin = c->origin;
        // The answer comes back as the exit status, one above it since a status is no less
        // than 0.
        RunResult r = run_child([&] { return db_context_origin_warn(c) + 1; }, k.input);
        // Undoes the shift by one: exit status 0 stands for -1, 1 for going on and 2 for
        // declining.
        EXPECT_EQ(r.status - 1, k.result);
        std::string want;
        for (int i = 0; i < k.prompts; ++i)
            want += prompt;
        // After the last prompt comes the case's own text and then a carriage return. When the
        // hosts match nothing at all is printed, not even that return.
        if (k.prompts)
            want += std::string(k.after) + "\r";
        EXPECT_EQ(r.err, want);
        EXPECT_EQ(std::string(c->origin), origin);
        db_context_free(c);
    }
}

// The saved table files read by the library's own tools: access method, duplicate setting and
// the byte layout of every key and value (integers in host byte order).
TEST(ContextSave, TableFilesReadByAnIndependentReader) {
    ScratchDir s;
    std::string fn = s.path("snap.kolv");
    kolv_db_context *c = db_context_open(nullptr, 0);
    ASSERT_NE(c, nullptr);
    c->version = 2;
    kolv_md d = md_of(0x10), e = md_of(0x20);
    kolv_nrecno ab = record_pair(c, "a/b", d, 1, 1);
    kolv_nrecno cc = record_pair(c, "c", d, 1, 1);
    // "c" receives a second content in version 2. Its record number stays 2, so it now has two
    // entries in nrecno_md, while nrecno_lastmd keeps just the newer one.
    record_pair(c, "c", e, 2, 2);
    put_version(c, 1, 1000);
    put_version(c, 2, 2000);
    // The expected texts below are built from these numbers, so the test stops here if the names
    // were numbered differently.
    ASSERT_EQ(ab.recno, 1u);
    ASSERT_EQ(cc.recno, 2u);
    ASSERT_EQ(db_context_save(c, fn.c_str()), 0);
    db_context_free(c);

    kolv_name nab = name_of("a/b"), nc = name_of("c");
    kolv_nhash hab{csum_name(&nab)}, hc{csum_name(&nc)};
    // One record as db5.3_dump prints it: the key and then the value, each on a line of its own
    // behind one blank, in hexadecimal.
    auto line = [](const std::string &k, const std::string &v) {
        return " " + k + "\n " + v + "\n";
    };
    auto meta = [](uint32_t f, uint32_t l) { return kolv_meta{f, l}; };
    auto id = [](const kolv_md &m, const kolv_nrecno &n) { return kolv_id{m, n}; };
    auto ver = [](uint32_t v) { return kolv_version{v}; };
    auto ts = [](uint32_t t) { return kolv_timestamp{t}; };
    // Keys sort byte by byte; these checksums differ in their first byte in the same order
    // as their values here, which the expected text below relies on.
    bool ab_first = memcmp(&hab, &hc, sizeof hab) < 0;
    std::string nhash = ab_first ? line(hex(hab), hex(ab)) + line(hex(hc), hex(cc))
                                 : line(hex(hc), hex(cc)) + line(hex(hab), hex(ab));
    // Content d belongs to both names, so md_nrecno lists it twice; md_lastnrecno holds one number
    // for it, that of "c", which took it last. The recno table is dumped without its keys, so
    // nrecno_name shows just the two names, in the order of their numbers.
    const struct {
        const char *item;
        const char *header;   // between "type=" and "HEADER=END", without db_pagesize
        std::string data;
    } tables[] = {
        {"id_meta", "btree\n",
         line(hex(id(d, ab)), hex(meta(1, 1))) + line(hex(id(d, cc)), hex(meta(1, 1))) +
             line(hex(id(e, cc)), hex(meta(2, 2)))},
        {"md_nrecno", "btree\nduplicates=1\ndupsort=1\n",
         line(hex(d), hex(ab)) + line(hex(d), hex(cc)) + line(hex(e), hex(cc))},
        {"nrecno_md", "btree\nduplicates=1\ndupsort=1\n",
         line(hex(ab), hex(d)) + line(hex(cc), hex(d)) + line(hex(cc), hex(e))},
        {"nrecno_lastmd", "btree\n", line(hex(ab), hex(d)) + line(hex(cc), hex(e))},
        {"md_lastnrecno", "btree\n", line(hex(d), hex(cc)) + line(hex(e), hex(cc))},
        {"version_timestamp", "btree\n",
         line(hex(ver(1)), hex(ts(1000))) + line(hex(ver(2)), hex(ts(2000)))},
        {"nhash_nrecno", "btree\nduplicates=1\ndupsort=1\n", nhash},
        {"nrecno_name", "recno\n", " " + hex("a/b", 3) + "\n " + hex("c", 1) + "\n"},
    };
    auto items = package_items(fn);
    s.mkdir("items");
    for (const auto &t : tables) {
        SCOPED_TRACE(t.item);
        std::string path = s.path(std::string("items/") + t.item);
        s.write(std::string("items/") + t.item, content_of(items, t.item));
        int status = -1;
        // The verifier judges the file's structure and the dump below shows its contents, so a
        // table with the right records on damaged pages would still fail.
        std::string out = run_command("db5.3_verify '" + path + "'", &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, "BDB5105 Verification of " + path + " succeeded.\n");
        out = run_command("db5.3_dump '" + path + "'", &status);
        EXPECT_EQ(status, 0);
        std::string filtered;
        // Copies the dump line by line without its "db_pagesize=" line; 12 is the length of that
        // prefix. The expected headers in the table above leave the page size out as well.
        for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
            if (out.compare(at, 12, "db_pagesize=") != 0)
                filtered += out.substr(at, nl + 1 - at);
        EXPECT_EQ(filtered, std::string("VERSION=3\nformat=bytevalue\ntype=") + t.header +
                                "HEADER=END\n" + t.data + "DATA=END\n");
    }
}

// Opening two snapshots at once says what opening the first and then the second says, and
// ends as those two opens end: the second is left unopened, and says nothing, when the first
// fails; a step taken meanwhile is heard only once both opened. The inputs fail at each point of an open: a missing file, a table refused before the
// library opens it, and a table only the library's verifier finds damaged.
TEST(ContextOpenTwo, SaysWhatTwoOpensInTurnSay) {
    const char *const inputs[] = {
        "fuzz/corpus/snapshot/a.kolv",
        "fuzz/corpus/snapshot/patch.kolv",
        "missing.kolv",
        "fuzz/regressions/snapshot/page-size-zero.kolv",
        "fuzz/regressions/snapshot/verifier-loses-memory.kolv",
    };
    // Five inputs in either place, quiet and verbose, give 50 combinations, and each of them is
    // opened both without and with a step.
    for (int verbose = 0; verbose <= 1; verbose++)
        for (const char *first : inputs)
            for (const char *second : inputs) {
                SCOPED_TRACE(std::string(first) + " then " + second +
                             (verbose ? " (verbose)" : ""));
                ScratchDir s;
                args.verbose_flag = verbose;
                s.mkdir("repo");
                std::string from = s.path("first.kolv"), repo = s.path("repo");
                // The missing file is simply not written, so the open meets a path that does not
                // exist.
                if (std::strcmp(first, "missing.kolv") != 0)
                    s.write("first.kolv", read_file(source_path(first)));
                if (std::strcmp(second, "missing.kolv") != 0)
                    s.write("repo/current.kolv", read_file(source_path(second)));
                // The second snapshot is opened relative to this descriptor; shown is the name
                // that its messages use.
                int dir = open(repo.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                ASSERT_GE(dir, 0);
                std::string shown = repo + "/current.kolv";

                kolv_db_context *one = nullptr, *two = nullptr;
                // Two single opens in turn set the standard. The second is tried only if the first
                // succeeded, so a failing first leaves just its own messages.
                auto alone = capture([&] {
                    one = db_context_open(from.c_str(), 0);
                    if (one)
                        two = db_context_open_at(dir, "current.kolv", shown.c_str(), 0);
                });
                // The outcomes are noted before the contexts are freed, as the pointers must not
                // be used afterwards.
                bool first_opens = one != nullptr, second_opens = two != nullptr;
                db_context_free(one);
                db_context_free(two);
                ASSERT_TRUE(s.no_temporary_left());

                kolv_snapshot_place a = {-1, from.c_str(), from.c_str(), 0};
                kolv_snapshot_place b = {dir, "current.kolv", shown.c_str(), 0};
                // Without a step, and with one whose messages are released afterwards: they
                // come behind both opens', and only when both opened.
                for (bool with_step : {false, true}) {
                    SCOPED_TRACE(with_step ? "with a step" : "without a step");
                    kolv_db_context *c1 = nullptr, *c2 = nullptr;
                    // The step is a plain function pointer, which a lambda with captures cannot
                    // become, so the counter travels through u.
                    kolv_open_ahead ahead = {
                        [](kolv_db_context *c, void *u) {
                            std::fprintf(stderr, "step on version %u\n", c->version);
                            ++*static_cast<int *>(u);
                        },
                        nullptr, {}};
                    int steps = 0, r = 0, released = 0;
                    ahead.u = &steps;
                    auto both = capture([&] {
                        r = db_context_open_two(&a, &b, &c1, &c2, with_step ? &ahead : nullptr);
                        // Released inside the capture, so that the step's held messages land
                        // behind those of the opens and can be compared with them as one text.
                        released = db_context_release_held(&ahead.said);
                    });
                    EXPECT_EQ(r, first_opens && second_opens ? 0 : -1);
                    EXPECT_EQ(released, 0);
                    // A failing second open does not take back the first: the call returns -1 but
                    // c1 is still set, and the caller has to free it.
                    EXPECT_EQ(c1 != nullptr, first_opens);
                    EXPECT_EQ(c2 != nullptr, second_opens);
                    std::string said;
                    // The step's line is expected just when both opens succeeded. If only the
                    // second failed, the step may have run or not; the count is left unchecked,
                    // but nothing it said may appear.
                    if (with_step && first_opens && second_opens) {
                        EXPECT_EQ(steps, 1);
                        said = "step on version " + std::to_string(c1->version) + "\n";
                    }
                    if (!first_opens) {
                        EXPECT_EQ(steps, 0);
                    }
                    // Package directories get new names in each run, so both texts are masked
                    // before they are compared.
                    EXPECT_EQ(mask_package_dirs(both.err), mask_package_dirs(alone.err) + said);
                    EXPECT_EQ(both.out, "");
                    db_context_free(c1);
                    db_context_free(c2);
                    EXPECT_TRUE(s.no_temporary_left());
                }
                close(dir);
            }
    // The option record is global, so verbose output is switched off again for the tests that run
    // afterwards.
    args.verbose_flag = 0;
}
