// makepatch_test.cc — patch making end to end: which contents a patch carries, how it is
// written (file, standard output, compressed, never a terminal), and a two-way exchange of
// patches that leaves two repositories identical.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <zlib.h>

#include "merge_fixtures.h"
#include "scratch.h"

namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

// The order is that of the stream, and the tests rely on it by index: these eleven names take 0 to
// 10, the attribute item takes 11, and carried contents start at 12.
const std::vector<std::string> kSnapshotItems = {
    "timestamp",     "version",       "origin",            "id_meta",
    "md_nrecno",     "nrecno_md",     "nrecno_lastmd",     "md_lastnrecno",
    "version_timestamp", "nhash_nrecno", "nrecno_name"};

// The carried item of CONTENT: named by its digest, holding its bytes.
std::pair<std::string, std::string> item(const std::string &content) {
    return {md5_hex(content), content};
}

// Makes a patch of a against b's snapshot into p.kolv with the extra FLAGS. The result of the
// run, for the caller to check.
RunResult make(const Scratch &s, std::vector<std::string> flags = {}) {
    // The extra flags go in front of the command. The other side is given as b's snapshot and not
    // as its directory, so the patch is made from what that snapshot records.
    flags.insert(flags.end(), {"--makepatch", "a", fx::snapshot_of("b"), "-o", "p.kolv"});
    return s.kolv(flags);
}

// Splits an uncompressed item stream (a package without its magic) into its items.
Items parse_records(const std::string &stream) {
    Items items;
    size_t pos = 0;
    // A record is a 32-byte name, an 8-byte size and then the data, so an item holding "1\n" takes
    // 40 + 2 = 42 bytes. Fewer than 40 bytes left over end the loop, and the check behind it
    // reports them.
    while (pos + 40 <= stream.size()) {
        std::string name = stream.substr(pos, 32);
        // Short names are padded with NUL bytes and cut at the first one. A digest fills all 32
        // bytes, so find returns npos and substr keeps the whole name.
        name = name.substr(0, name.find('\0'));
        uint64_t size;
        // The size can lie at any offset in the stream, so it is copied out and not read through a
        // cast pointer, which might be misaligned. It is taken in the machine's own byte order.
        std::memcpy(&size, stream.data() + pos + 32, sizeof size);
        pos += 40;
        if (pos + size > stream.size()) {
            // The failure is recorded without leaving the function, so the caller still receives
            // the items read up to this point.
            ADD_FAILURE() << "item " << name << " runs past the end";
            break;
        }
        items.emplace_back(name, stream.substr(pos, size));
        pos += size;
    }
    EXPECT_EQ(pos, stream.size());
    return items;
}

std::vector<std::string> names_of(const Items &items) {
    std::vector<std::string> names;
    for (const auto &i : items)
        names.push_back(i.first);
    return names;
}

}  // namespace

TEST(Makepatch, ContentHeldUnderAnotherNameIsCarriedOnlyWithIncludeAll) {
    for (bool all : {false, true}) {
        SCOPED_TRACE(all ? "--include-all" : "default");
        Scratch s;
        fx::twins(s, {{"x", "shared\n"}});
        // The other side already holds these bytes under the name x, so y is new there as a name
        // but not as content.
        s.write("a/y", "shared\n");
        fx::update(s, "a");

        auto r = make(s, all ? std::vector<std::string>{"-v", "--include-all"}
                             : std::vector<std::string>{"-v"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        // The silence in the default case is itself checked: even with -v no line may claim that y
        // was added. With --include-all the 7 bytes of "shared\n" are both announced and written.
        EXPECT_EQ(fx::without_item_notes(r.err),
                  all ? "Adding y (" + md5_hex("shared\n") + ") to patch.\n" + "Writing " +
                            md5_hex("shared\n") + " (7 bytes) to package.\n"
                      : "");
        EXPECT_EQ(fx::contents_of(s, "p.kolv"), all ? Items{item("shared\n")} : Items{});
        EXPECT_TRUE(s.no_temporary_left());
    }
}

TEST(Makepatch, TwoNewNamesOfOneContentCarryOneItem) {
    Scratch s;
    fx::twins(s, {{"x", "x\n"}});
    // Two new names share one digest. The first in name order, d/n2, is the one reported, and n1
    // must appear in no message.
    s.write("a/n1", "same\n");
    s.write("a/d/n2", "same\n");
    s.write("a/other", "other content\n");
    fx::update(s, "a");

    auto r = make(s, {"-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(fx::without_item_notes(r.err),
              "Adding d/n2 (" + md5_hex("same\n") + ") to patch.\n" + "Adding other (" +
                  md5_hex("other content\n") + ") to patch.\n" + "Writing " +
                  md5_hex("same\n") + " (5 bytes) to package.\n" + "Writing " +
                  md5_hex("other content\n") + " (14 bytes) to package.\n");
    // The contents follow the name order of the files that brought them in, d/n2 before other.
    EXPECT_EQ(fx::contents_of(s, "p.kolv"), (Items{item("same\n"), item("other content\n")}));
}

TEST(Makepatch, ConflictCarriesTheLocalContentAndADeletionNothing) {
    Scratch s;
    fx::twins(s, {{"x", "both\n"}, {"w", "gone on a\n"}});
    // Both sides change x after their common start, while w is removed on a and left alone on b.
    s.write("a/x", "a side\n");
    s.remove("a/w");
    fx::update(s, "a");
    s.write("b/x", "b side\n");
    fx::update(s, "b");

    // The diff confirms the setup before the patch is made. For w it prints the same digest on
    // both sides, since a still reports the content it last knew for the deleted name.
    auto d = s.kolv({"--diff", "a", "b"});   // both names are conflicts
    EXPECT_EQ(d.out, "CONFLICT <w> BETWEEN <" + md5_hex("gone on a\n") + "> IN A AND <" +
                         md5_hex("gone on a\n") + "> IN B\n" + "CONFLICT <x> BETWEEN <" +
                         md5_hex("a side\n") + "> IN A AND <" + md5_hex("b side\n") +
                         "> IN B\n");

    auto r = make(s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Only a's version of x travels. The conflict over w adds no item, because a has no file left
    // to supply.
    EXPECT_EQ(fx::contents_of(s, "p.kolv"), Items{item("a side\n")});
}

TEST(Makepatch, IdenticalOtherSideGivesTheSnapshotAlone) {
    Scratch s;
    fx::twins(s, {{"x", "x\n"}, {"d/y", "y\n"}});

    auto r = make(s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(names_of(snapfix::package_items(s, "p.kolv")), snapfix::kFileSnapshotItems);
    // Names and bytes are both compared, so the patch has to match a's own snapshot item for item.
    EXPECT_EQ(snapfix::package_items(s, "p.kolv"),
              snapfix::package_items(s, fx::snapshot_of("a")));
}

TEST(Makepatch, WritesToStandardOutputWhenItIsNoTerminal) {
    Scratch s;
    fx::twins(s, {{"x", "x\n"}});
    s.write("a/n", "new\n");
    fx::update(s, "a");

    // There is no -o here, and the test harness captures standard output, so the patch arrives in
    // r.out.
    auto r = s.kolv({"--makepatch", "a", fx::snapshot_of("b")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // This must be fatal: substr(4) below throws on a shorter string.
    ASSERT_GE(r.out.size(), 4u);
    EXPECT_EQ(r.out.substr(0, 4), "KOLV");
    Items items = parse_records(r.out.substr(4));
    // Eleven snapshot items, one attribute item and one content make 13. The assertion also guards
    // the two indexed reads that follow.
    ASSERT_EQ(items.size(), 13u);
    EXPECT_EQ(items[11].first, snapfix::kAttrItem);   // ahead of the contents
    EXPECT_EQ(items[12], item("new\n"));
}

TEST(Makepatch, CompressedPatchIsAZlibStream) {
    Scratch s;
    fx::twins(s, {{"x", "x\n"}});
    // This is larger than the 65536-byte buffer used below, so the inflate loop has to run at
    // least four times. Being one repeated letter, it also shrinks enough for the size comparison
    // to mean something.
    const std::string big(200000, 'b');
    s.write("a/n", "new\n");
    s.write("a/big", big);
    fx::update(s, "a");

    auto r = make(s, {"-z"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string patch = s.read("p.kolv");
    ASSERT_GE(patch.size(), 4u);
    EXPECT_EQ(patch.substr(0, 4), "KOLZ");
    EXPECT_LT(patch.size(), big.size());

    // Inflated by zlib's own reader, which must reach the end of one complete, valid stream.
    z_stream z{};
    // zlib reads the allocator and input fields during this call, which is why the structure was
    // zeroed first.
    ASSERT_EQ(inflateInit(&z), Z_OK);
    std::string stream = patch.substr(4), inflated;
    z.next_in = reinterpret_cast<Bytef *>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    int zr = Z_OK;
    // The loop ends at the end of the stream or at any error. With a truncated stream, inflate can
    // make no progress once the input is used up and returns Z_BUF_ERROR, so the loop cannot spin.
    while (zr == Z_OK) {
        unsigned char buf[65536];
        z.next_out = buf;
        z.avail_out = sizeof buf;
        zr = inflate(&z, Z_NO_FLUSH);
        // avail_out is the room left over, so the difference is what this round produced: with
        // 65000 bytes free, 536 are appended.
        inflated.append(reinterpret_cast<char *>(buf), sizeof buf - z.avail_out);
    }
    // The state is released before the fatal assertion, which could otherwise leave the test with
    // it still allocated.
    inflateEnd(&z);
    ASSERT_EQ(zr, Z_STREAM_END);
    // Nothing may follow the compressed stream, as zlib would leave such bytes unread here.
    EXPECT_EQ(z.avail_in, 0u);
    Items items = parse_records(inflated);
    std::vector<std::string> names = kSnapshotItems;
    names.push_back(snapfix::kAttrItem);
    names.push_back(md5_hex(big));
    names.push_back(md5_hex("new\n"));
    EXPECT_EQ(names_of(items), names);
    ASSERT_EQ(items.size(), names.size());
    EXPECT_EQ(items[12].second, big);
    EXPECT_EQ(items[13].second, "new\n");
    // The package reader must find the same two contents that were just unpacked by hand.
    EXPECT_EQ(fx::contents_of(s, "p.kolv"), (Items{item(big), item("new\n")}));
}

TEST(Makepatch, TerminalOnStandardOutputGetsNoPatchData) {
    Scratch s;
    fx::twins(s, {{"x", "x\n"}});
    s.write("a/n", "new\n");
    fx::update(s, "a");
    std::string before = s.listing();

    // The test keeps the master end of a pseudo-terminal and hands the other end to the program as
    // standard output, which makes it a real terminal. O_NOCTTY stops it from becoming the
    // controlling terminal of the test itself.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0) << std::strerror(errno);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    // Both strings are built before the fork, so the child only has to use their pointers.
    std::string tmpdir = "TMPDIR=" + s.path("tmp");
    std::string snap = fx::snapshot_of("b");

    pid_t pid = fork();
    if (pid == 0) {
        // A session of its own detaches the child from whatever terminal the tests were started
        // on.
        setsid();
        int tty = open(slave.c_str(), O_RDWR | O_NOCTTY);
        int null = open("/dev/null", O_RDONLY);
        if (tty < 0 || null < 0 || chdir(s.root.c_str()) != 0)
            _exit(126);
        dup2(null, 0);
        dup2(tty, 1);
        dup2(err[1], 2);
        // putenv keeps the pointer and makes no copy, so the string has to stay alive until execl,
        // which it does in the child's copy of this frame.
        putenv(const_cast<char *>(tmpdir.c_str()));
        execl(KOLV_BINARY, KOLV_BINARY, "--makepatch", "a", snap.c_str(), (char *)nullptr);
        // Reached only if execl fails. _exit skips the exit handlers and buffered output inherited
        // from the test process.
        _exit(127);
    }
    // As long as the parent holds this write end open, the read loop below would never see the end
    // of the pipe.
    close(err[1]);
    std::string errout;
    char buf[4096];
    ssize_t n;
    // The pipe is drained before waitpid. In the reverse order, a child that filled the pipe would
    // block while the parent waited for it.
    while ((n = read(err[0], buf, sizeof buf)) > 0)
        errout.append(buf, n);
    close(err[0]);
    int st = 0;
    waitpid(pid, &st, 0);

    std::string ttyout;
    pollfd pfd = {master, POLLIN, 0};
    // When the terminal stays silent, the 200 ms limit ends the loop. Once the other end is
    // closed, read may also return an error, which ends it too.
    while (poll(&pfd, 1, 200) > 0 && (n = read(master, buf, sizeof buf)) > 0)
        ttyout.append(buf, n);
    close(master);

    ASSERT_TRUE(WIFEXITED(st));
    // Declining to write to a terminal counts as a normal outcome, with status 0 and only the
    // message on standard error.
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(errout, "Sorry, I am not going to write the patch data to a tty.\n");
    EXPECT_EQ(ttyout, "");
    EXPECT_EQ(s.listing(), before);
    EXPECT_TRUE(s.no_temporary_left());
}

// Files are read beneath the repository's descriptor: a name as long as a snapshot holds is
// carried whole, whatever the repository's own path adds to it.
TEST(Makepatch, LongestNameIsCarried) {
    Scratch s;
    // 200 + 1 + 58 gives 259 characters. The name is split in two because common file systems
    // limit a single component to 255 bytes.
    const std::string name = std::string(200, 'd') + "/" + std::string(58, 'f');   // 259
    fx::twins(s, {{"x", "x\n"}});
    s.write("a/" + name, "long\n");
    fx::update(s, "a");

    auto r = make(s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    auto items = snapfix::package_items(s, "p.kolv");
    ASSERT_EQ(items.size(), 13u);
    EXPECT_EQ(items[11].first, snapfix::kAttrItem);
    EXPECT_EQ(items[12], std::make_pair(md5_hex("long\n"), std::string("long\n")));
    EXPECT_TRUE(s.no_temporary_left());
}

// Two repositories exchange patches in both directions; each side merges and records, and
// afterwards both hold the same tree and their snapshots agree.
TEST(Makepatch, TwoWayRoundTripLeavesIdenticalTrees) {
    Scratch s;
    fx::twins(s, {{"x", "x\n"}, {"y", "y\n"}, {"r", "renamed on a\n"}, {"z", "z\n"},
                  {"q/q", "renamed on b\n"}, {"d/w", "w\n"}});
    fx::update(s, "a");
    s.write("a/x", "x changed on a\n");
    s.remove("a/y");
    s.write("a/n", "new on a\n");
    // The rename keeps the content, so b already has the bytes for d/r2 under the name r.
    ASSERT_EQ(::rename(s.path("a/r").c_str(), s.path("a/d/r2").c_str()), 0);
    fx::update(s, "a");

    fx::ok(s, {"--makepatch", "a", fx::snapshot_of("b"), "-o", "p1.kolv"});
    fx::ok(s, {"--always-replace", "--merge", "p1.kolv", "b"});
    // A merge changes the files, and this update records the result. The patch back from b is made
    // from that record.
    fx::update(s, "b");
    EXPECT_EQ(fx::tree(s, "b"), fx::tree(s, "a"));

    s.write("b/n", "new on a, changed on b\n");
    s.write("b/m", "new on b\n");
    s.remove("b/z");
    // The file moves to a new directory and the old one, now empty, is removed, so the return
    // patch has to convey a move and the loss of a directory.
    s.mkdir("b/q2");
    ASSERT_EQ(::rename(s.path("b/q/q").c_str(), s.path("b/q2/q").c_str()), 0);
    s.remove("b/q");
    fx::update(s, "b");

    fx::ok(s, {"--makepatch", "b", fx::snapshot_of("a"), "-o", "p2.kolv"});
    // Only m and n are carried, in name order. The moved q2/q has content a already holds as q/q,
    // and the deleted z has nothing to send.
    EXPECT_EQ(fx::contents_of(s, "p2.kolv"),
              (Items{item("new on b\n"), item("new on a, changed on b\n")}));
    fx::ok(s, {"--always-replace", "-P", "--merge", "p2.kolv", "a"});
    fx::update(s, "a");

    EXPECT_EQ(fx::tree(s, "a"), fx::tree(s, "b"));
    EXPECT_EQ(s.read("a/n"), "new on a, changed on b\n");
    EXPECT_FALSE(s.exists("a/z"));
    // The directory held just the one file, so after the move a must be left without the directory
    // as well.
    EXPECT_FALSE(s.exists("a/q"));
    // Equal trees alone would not show that the records agree, so the diff of the two repositories
    // must also come out empty.
    auto d = s.kolv({"--diff", "a", "b"});
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.out, "");
    EXPECT_EQ(d.err, "");
    EXPECT_TRUE(s.no_temporary_left());
}
