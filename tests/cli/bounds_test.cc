// bounds_test.cc — a small hostile package cannot make a command unpack without bound: an item
// in front of the snapshot's own items is never unpacked to open the snapshot, an item larger
// than the temporary directory's free space is refused before it is written, and a package
// holds no more items than its snapshot can use.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <vector>
#include <zlib.h>

#include "scratch.h"

namespace {

// The header of a package record: a name field of 32 bytes and a size field in host order.
std::string header(const std::string &name, uint64_t size) {
    std::string h = name.substr(0, 32);
    h.resize(32, '\0');
    h.append(reinterpret_cast<const char *>(&size), sizeof size);
    return h;
}

// A zlib stream written piece by piece.
struct Deflater {
    z_stream z{};
    std::string out;
    Deflater() { EXPECT_EQ(deflateInit(&z, Z_BEST_SPEED), Z_OK); }
    void add(const std::string &piece, int flush = Z_NO_FLUSH) {
        unsigned char buf[65536];
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(piece.data()));
        z.avail_in = static_cast<uInt>(piece.size());
        do {
            z.next_out = buf;
            z.avail_out = sizeof buf;
            deflate(&z, flush);
            out.append(reinterpret_cast<char *>(buf), sizeof buf - z.avail_out);
        } while (z.avail_out == 0 || z.avail_in > 0);
    }
    // The compressed package: its magic and the finished stream.
    std::string package() {
        add("", Z_FINISH);
        deflateEnd(&z);
        return "KOLZ" + out;
    }
};

// The records of a snapshot of one file, as the update writes them (without the magic).
std::string snapshot_records(const Scratch &s) {
    s.write("r/file", "content\n");
    EXPECT_EQ(s.kolv({"--update", "r"}).status, 0);
    return s.read("r/.kolv/current.kolv").substr(4);
}

// Many empty items named e0, e1, ...
std::string empty_items(int n) {
    std::string s;
    for (int i = 0; i < n; i++)
        s += header("e" + std::to_string(i), 0);
    return s;
}

// What --dump shows for the records RECORDS.
std::string dump_lines(const std::string &records) {
    std::string lines;
    for (size_t at = 0; at + 40 <= records.size();) {
        uint64_t size;
        std::memcpy(&size, records.data() + at + 32, sizeof size);
        lines += records.substr(at, records.find('\0', at) - at) + " (" + std::to_string(size) +
                 " bytes)\n";
        at += 40 + size;
    }
    return lines;
}

std::string free_space_message(const Scratch &s, const std::string &item, uint64_t size) {
    return "Package item <" + item + "> needs " + std::to_string(size) + " bytes, only [0-9]+ " +
           "free in " + s.path("tmp") + "/pkg[A-Za-z0-9]{6}\n";
}

}  // namespace

// 64 MiB of zeros, compressed to a few hundred kilobytes, in front of the snapshot's items:
// no file the command writes may grow beyond 1 MiB, and the snapshot opens empty.
TEST(Bounds, AHugeItemInFrontOfTheSnapshotIsNotUnpacked) {
    Scratch s;
    const std::string snapshot = snapshot_records(s);
    Deflater d;
    d.add(header("junk", 64u << 20));
    const std::string zeros(1 << 20, '\0');
    for (int i = 0; i < 64; i++)
        d.add(zeros);
    d.add(snapshot);
    s.write("p.kolv", d.package());
    ASSERT_LT(s.read("p.kolv").size(), 1u << 20);

    for (const char *command : {"--info", "--history", "--list"}) {
        SCOPED_TRACE(command);
        RunOptions opt;
        opt.args = {"-v", command, "p.kolv"};
        opt.file_size_limit = 1 << 20;
        RunResult r = s.kolv(opt);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");   // not one "Reading ... from package."
        if (std::string(command) == "--info") {
            EXPECT_NE(r.out.find("Version: 0\nDatabase id_meta: Database contains 0 records\n"),
                      std::string::npos)
                << r.out;
        }
        EXPECT_TRUE(s.no_temporary_left());
    }
}

TEST(Bounds, AnItemLargerThanTheFreeSpaceIsRefusedBeforeItIsWritten) {
    Scratch s;
    const std::string snapshot = snapshot_records(s);
    const uint64_t huge = uint64_t(1) << 60;
    const struct {
        const char *command;
        std::string body;      // the uncompressed records
        std::string item;
        std::string out;       // what the command showed before it stopped
    } cases[] = {
        {"--info", header("timestamp", huge) + "12345\n", "timestamp", ""},
        {"--dump", snapshot + header("c", huge) + "abc", "c", ""},
        {"--extract", snapshot + header("c", huge) + "abc", "c", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        Deflater d;
        d.add(c.body);
        s.write("p.kolv", d.package());
        s.remove("out");
        s.mkdir("out");
        RunResult r = s.kolv({c.command, "-D", "out", "p.kolv"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(std::regex_match(r.err, std::regex(free_space_message(s, c.item, huge))))
            << r.err;
        EXPECT_EQ(s.listing("out"), "");
        EXPECT_TRUE(s.no_temporary_left());
    }
}

// 100,000 empty items take 4 MB, compressed some 250 KB.
TEST(Bounds, APackageHoldsNoMoreItemsThanItsSnapshotCanUse) {
    Scratch s;
    const std::string snapshot = snapshot_records(s);
    Deflater in_front;
    in_front.add(empty_items(100000) + snapshot);
    s.write("front.kolv", in_front.package());
    Deflater behind;
    behind.add(snapshot + empty_items(100000));
    s.write("behind.kolv", behind.package());
    ASSERT_LT(s.read("front.kolv").size(), 1u << 20);

    // Opening the snapshot unpacks nothing in front of its items.
    RunResult r = s.kolv({"-v", "--info", "front.kolv"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(s.no_temporary_left());

    // One name in the snapshot: the eleven items and one content.
    const std::string limit =
        "Package holds more items than the 12 it can use; stopped at <e1>\n";
    r = s.kolv({"--dump", "behind.kolv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, limit);
    EXPECT_EQ(r.out, dump_lines(snapshot) + "e0 (0 bytes)\n");
    EXPECT_TRUE(s.no_temporary_left());

    r = s.kolv({"--extract", "-D", "out", "behind.kolv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, limit);
    EXPECT_EQ(s.listing("out"), "");
    EXPECT_TRUE(s.no_temporary_left());
}
