// tables_test.cc — the records an update leaves in every table of a snapshot, read back with
// db5.3_dump and decoded independently of kolv: after a history of new, still available,
// changed, renamed, vanished and reappearing files, with names that share their Adler-32
// checksum and contents held under two names, each table holds exactly the expected records.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdint>
#include <compare>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <ostream>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <zlib.h>

#include "scratch.h"

namespace {

std::string run_command(const std::string &cmd, int *status) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    *status = pclose(p);
    return out;
}

std::string unhex(const std::string &h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

uint32_t u32(const std::string &bytes) {
    uint32_t v = 0;
    EXPECT_EQ(bytes.size(), 4u);
    std::memcpy(&v, bytes.data(), bytes.size() < 4 ? bytes.size() : 4);
    return v;
}

// The key/value pairs of the table file PATH as raw bytes, in the file's order.
std::vector<std::pair<std::string, std::string>> dump(const std::string &path) {
    int status = 0;
    std::string out = run_command("db5.3_dump -k '" + path + "'", &status);
    EXPECT_EQ(status, 0) << path;
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t at = out.find("HEADER=END\n");
    EXPECT_NE(at, std::string::npos) << path;
    if (at == std::string::npos)
        return pairs;
    std::vector<std::string> lines;
    for (at += 11; at < out.size();) {
        size_t nl = out.find('\n', at);
        std::string line = out.substr(at, nl - at);
        at = nl + 1;
        if (line == "DATA=END")
            break;
        lines.push_back(unhex(line.substr(1)));
    }
    EXPECT_EQ(lines.size() % 2, 0u) << path;
    for (size_t i = 0; i + 1 < lines.size(); i += 2)
        pairs.emplace_back(lines[i], lines[i + 1]);
    return pairs;
}

uint32_t adler(const std::string &s) {
    uLong a = adler32(0L, Z_NULL, 0);
    return static_cast<uint32_t>(
        adler32(a, reinterpret_cast<const Bytef *>(s.data()), static_cast<uInt>(s.size())));
}

struct Pair {
    std::string name, md;   // md as 32 hexadecimal digits
    uint32_t first, last;
    auto operator<=>(const Pair &) const = default;
};

void PrintTo(const Pair &p, std::ostream *os) {
    *os << p.name << " " << p.md << " " << p.first << ".." << p.last;
}

TEST(Tables, UpdatesLeaveExactlyTheExpectedRecords) {
    Scratch s;
    // aea, bcb, cac and d_d share their Adler-32 checksum, so the name index holds them under
    // one key and only their full names tell them apart.
    s.write("r/aea", "one\n");
    s.write("r/bcb", "two\n");
    s.write("r/cac", "three\n");
    s.write("r/d_d", "four\n");
    s.write("r/sub/x", "five\n");
    s.write("r/sub/z", "five\n");
    s.write("r/sub/y", "six\n");
    ASSERT_EQ(s.kolv({"--update", "r"}).status, 0);                     // version 1
    s.write("r/bcb", "two, changed\n");
    ASSERT_EQ(std::rename(s.path("r/cac").c_str(), s.path("r/cac2").c_str()), 0);
    s.remove("r/sub/y");
    ASSERT_EQ(s.kolv({"--update", "r"}).status, 0);                     // version 2
    s.write("r/sub/y", "six\n");
    ASSERT_EQ(s.kolv({"--update", "--no-cache", "r"}).status, 0);       // version 3
    ASSERT_EQ(s.kolv({"--update", "r"}).status, 0);                     // version 4
    ASSERT_EQ(s.kolv({"--update", "r"}).status, 0);                     // version 5

    s.mkdir("x");
    auto ex = s.kolv({"--extract", "-D", s.path("x"), s.path("r/.kolv/current.kolv")});
    ASSERT_EQ(ex.status, 0) << ex.err;

    std::map<uint32_t, std::string> names;   // nrecno_name
    for (auto &[k, v] : dump(s.path("x/nrecno_name")))
        EXPECT_TRUE(names.emplace(std::stoul(k), v).second) << k;
    std::set<std::string> distinct;
    for (auto &[n, name] : names)
        EXPECT_TRUE(distinct.insert(name).second) << "name entered twice: " << name;
    EXPECT_EQ(distinct, (std::set<std::string>{"aea", "bcb", "cac", "cac2", "d_d", "sub/x",
                                                "sub/y", "sub/z"}));
    auto name_of = [&](const std::string &nrecno) {
        auto it = names.find(u32(nrecno));
        return it == names.end() ? std::string("?") : it->second;
    };

    std::string one = md5_hex("one\n"), two = md5_hex("two\n"),
                two2 = md5_hex("two, changed\n"), three = md5_hex("three\n"),
                four = md5_hex("four\n"), five = md5_hex("five\n"), six = md5_hex("six\n");
    // Seen in every version, replaced in 2, renamed in 2, and gone in 2 but back in 3 (which
    // counts as first seen again).
    std::set<Pair> want = {{"aea", one, 1, 5},    {"bcb", two, 1, 1},   {"bcb", two2, 2, 5},
                           {"cac", three, 1, 1},  {"cac2", three, 2, 5}, {"d_d", four, 1, 5},
                           {"sub/x", five, 1, 5}, {"sub/z", five, 1, 5}, {"sub/y", six, 3, 5}};
    std::set<Pair> got;
    for (auto &[k, v] : dump(s.path("x/id_meta"))) {
        ASSERT_EQ(k.size(), 20u);
        ASSERT_EQ(v.size(), 8u);
        got.insert({name_of(k.substr(16)), hex(k.substr(0, 16)), u32(v.substr(0, 4)),
                    u32(v.substr(4))});
    }
    EXPECT_EQ(got, want);

    std::set<std::pair<std::string, std::string>> pairs, by_md, by_nrecno;
    for (const Pair &p : want)
        pairs.insert({p.name, p.md});
    for (auto &[k, v] : dump(s.path("x/md_nrecno")))
        EXPECT_TRUE(by_md.insert({name_of(v), hex(k)}).second);
    for (auto &[k, v] : dump(s.path("x/nrecno_md")))
        EXPECT_TRUE(by_nrecno.insert({name_of(k), hex(v)}).second);
    EXPECT_EQ(by_md, pairs);
    EXPECT_EQ(by_nrecno, pairs);

    std::map<std::string, std::string> last_md;
    for (auto &[k, v] : dump(s.path("x/nrecno_lastmd")))
        EXPECT_TRUE(last_md.emplace(name_of(k), hex(v)).second);
    EXPECT_EQ(last_md, (std::map<std::string, std::string>{
                           {"aea", one}, {"bcb", two2}, {"cac", three}, {"cac2", three},
                           {"d_d", four}, {"sub/x", five}, {"sub/y", six}, {"sub/z", five}}));

    std::map<std::string, std::string> last_name;
    for (auto &[k, v] : dump(s.path("x/md_lastnrecno")))
        EXPECT_TRUE(last_name.emplace(hex(k), name_of(v)).second);
    // Two names hold "five"; the one the walk met last in the latest run is recorded.
    ASSERT_EQ(last_name.count(five), 1u);
    EXPECT_TRUE(last_name[five] == "sub/x" || last_name[five] == "sub/z") << last_name[five];
    last_name.erase(five);
    EXPECT_EQ(last_name, (std::map<std::string, std::string>{{one, "aea"}, {two, "bcb"},
                                                             {two2, "bcb"}, {three, "cac2"},
                                                             {four, "d_d"}, {six, "sub/y"}}));

    std::set<std::pair<uint32_t, std::string>> index, want_index;
    for (auto &[k, v] : dump(s.path("x/nhash_nrecno")))
        EXPECT_TRUE(index.insert({u32(k), name_of(v)}).second);
    for (const std::string &n : distinct)
        want_index.insert({adler(n), n});
    EXPECT_EQ(index, want_index);
    EXPECT_EQ(adler("aea"), adler("d_d"));

    std::set<uint32_t> versions;
    for (auto &[k, v] : dump(s.path("x/version_timestamp")))
        versions.insert(u32(k));
    EXPECT_EQ(versions, (std::set<uint32_t>{1, 2, 3, 4, 5}));
}

}  // namespace

namespace {

// One record of the attribute table as db5.3_dump shows it, decoded by hand: the name's record
// number, then 24 bytes of permission bits, the version they were first recorded in, the
// modification time's seconds (64 bits) and nanoseconds, and a zero word.
struct Attr {
    std::string name;
    uint32_t mode, since;
    int64_t sec;
    uint32_t nsec, reserved;
    auto operator<=>(const Attr &) const = default;
};

void PrintTo(const Attr &a, std::ostream *os) {
    *os << a.name << " " << std::oct << a.mode << std::dec << " since " << a.since << " "
        << a.sec << "." << a.nsec << " " << a.reserved;
}

void set_time(const std::string &path, time_t sec, long nsec) {
    struct timespec t[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

}  // namespace

// The attribute table is a B-tree the independent reader verifies and dumps: one record per
// current name with its bits and the version since which they hold, and its time; and the
// record of number 0, which holds the version the table describes. Bits that stay keep their
// version through later updates; a file's new time alone changes only the time.
TEST(Tables, AttributeTableHoldsEachCurrentNamesModeAndTime) {
    Scratch s;
    s.write("r/x", "x\n");
    s.write("r/d/y", "y\n");
    s.write("r/gone", "gone\n");
    ASSERT_EQ(chmod(s.path("r/x").c_str(), 0644), 0);
    ASSERT_EQ(chmod(s.path("r/d/y").c_str(), 0600), 0);
    ASSERT_EQ(chmod(s.path("r/gone").c_str(), 0644), 0);
    set_time(s.path("r/x"), 1000000000, 1);
    set_time(s.path("r/d/y"), 1100000000, 999999999);
    set_time(s.path("r/gone"), 1300000000, 0);
    ASSERT_EQ(s.kolv({"--update", "r"}).status, 0);   // version 1
    ASSERT_EQ(chmod(s.path("r/x").c_str(), 0755), 0);
    set_time(s.path("r/d/y"), 1200000000, 2);
    s.remove("r/gone");
    ASSERT_EQ(s.kolv({"--update", "r"}).status, 0);   // version 2
    ASSERT_EQ(s.kolv({"--update", "r"}).status, 0);   // version 3, nothing changed

    s.mkdir("x");
    auto ex = s.kolv({"--extract", "-D", s.path("x"), s.path("r/.kolv/current.kolv")});
    ASSERT_EQ(ex.status, 0) << ex.err;
    int status = 0;
    run_command("db5.3_verify -q '" + s.path("x/nrecno_attr") + "'", &status);
    EXPECT_EQ(status, 0);
    std::string header = run_command("db5.3_dump -p '" + s.path("x/nrecno_attr") + "'", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(header.find("\ntype=btree\n"), std::string::npos) << header;

    std::map<uint32_t, std::string> names;
    for (auto &[k, v] : dump(s.path("x/nrecno_name")))
        names.emplace(std::stoul(k), v);
    uint32_t valid_for = 0;
    std::set<Attr> got;
    for (auto &[k, v] : dump(s.path("x/nrecno_attr"))) {
        uint32_t n = u32(k);
        if (n == 0) {
            valid_for = u32(v);
            continue;
        }
        ASSERT_EQ(v.size(), 24u);
        Attr a;
        a.name = names.count(n) ? names[n] : "?";
        std::memcpy(&a.mode, v.data(), 4);
        std::memcpy(&a.since, v.data() + 4, 4);
        std::memcpy(&a.sec, v.data() + 8, 8);
        std::memcpy(&a.nsec, v.data() + 16, 4);
        std::memcpy(&a.reserved, v.data() + 20, 4);
        got.insert(a);
    }
    EXPECT_EQ(valid_for, 3u);
    // A vanished name keeps its last record, which no one consults while it is not current.
    std::set<Attr> want = {{"x", 0755, 2, 1000000000, 1, 0},
                           {"d/y", 0600, 1, 1200000000, 2, 0},
                           {"gone", 0644, 1, 1300000000, 0, 0}};
    EXPECT_EQ(got, want);
}
