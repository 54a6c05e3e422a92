// package_test.cc — the package container: the byte layout in all four magics, lazy unpacking
// into the private directory, hostile and truncated inputs, standard input and output, and
// saves that replace their target only when complete.
#include "package.h"

#include <csignal>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <zlib.h>

#include <gtest/gtest.h>

#include "cmdline.h"
#include "scratch.h"
#include "signals.h"
#include "snapshot_fixture.h"

using snapfix::package_items;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// A unique_ptr calls its deleter only for a non-null pointer. That matters here because
// package_remove asserts on null, so a Package left empty by a failed package_open can still go
// out of scope without ending the run.
struct PackageDeleter {
    void operator()(package *p) const { package_remove(p); }
};
using Package = std::unique_ptr<package, PackageDeleter>;
using Items = std::vector<std::pair<std::string, std::string>>;

const std::string kHex = "0123456789abcdef0123456789abcdef";   // a digest name: 32 characters

// A linear congruential generator on 32 bits, where overflow simply wraps. The same size and seed
// give the same bytes, so expected contents can be rebuilt, and the bytes hardly compress, which
// the size limit tests on compressed output depend on.
std::string random_bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto &c : s) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator have short periods; the
        // lowest one merely alternates.
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Mirrors the fixed name field of a record: a longer name is cut to 32 characters, a shorter one
// is filled up with zero bytes. A name of exactly 32 characters therefore has no terminator.
std::string name_field(const std::string &name) {
    std::string f = name.substr(0, 32);
    f.resize(32, '\0');
    return f;
}

// Eight bytes in the host's byte order, or swapped when reversed. On a little-endian host 256
// gives 00 01 and six zeros; reversed it gives six zeros, then 01 00.
std::string size_field(uint64_t size, bool reversed = false) {
    if (reversed)
        size = __builtin_bswap64(size);
    std::string f(8, '\0');
    std::memcpy(f.data(), &size, 8);
    return f;
}

// A record is a 40-byte header, 32 for the name and 8 for the size, followed directly by the
// content without padding. So record("a", "AAAA") is 44 bytes long; the offsets in the truncation
// tests build on this.
std::string record(const std::string &name, const std::string &content, bool reversed = false) {
    return name_field(name) + size_field(content.size(), reversed) + content;
}

// Joins the records in the order given, with no count and no end mark. What a reader sees as the
// end of a plain package is simply the end of the bytes.
std::string records(const Items &items, bool reversed = false) {
    std::string s;
    for (const auto &[name, content] : items)
        s += record(name, content, reversed);
    return s;
}

// One zlib stream of PIECES with a sync flush after every piece but the last, so that a cut at
// CUTS[k] leaves a stream that yields exactly pieces 0..k.
std::string deflate_pieces(const std::vector<std::string> &pieces,
                           std::vector<size_t> *cuts = nullptr) {
    // The zeroed stream leaves the allocator pointers null, which makes zlib use its own.
    z_stream z{};
    std::string out;
    unsigned char buf[4096];
    EXPECT_EQ(deflateInit(&z, Z_DEFAULT_COMPRESSION), Z_OK);
    for (size_t k = 0; k < pieces.size(); ++k) {
        bool last = k + 1 == pieces.size();
        // The cast is needed because zlib's input pointer is not const by default; deflate only
        // reads through it.
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(pieces[k].data()));
        z.avail_in = static_cast<uInt>(pieces[k].size());
        // A full output buffer may mean that more output is pending, so deflate is called again
        // with the same flush mode until it leaves room. Moving on earlier would let a piece's
        // tail slip behind its cut.
        do {
            z.next_out = buf;
            z.avail_out = sizeof buf;
            deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
            out.append(reinterpret_cast<char *>(buf), sizeof buf - z.avail_out);
        } while (z.avail_out == 0);
        // After a sync flush the output ends on a byte boundary and holds the whole input so far,
        // so its length is a usable cut. The last piece ends the stream instead and gets no entry:
        // five pieces give four cuts.
        if (cuts && !last)
            cuts->push_back(out.size());
    }
    deflateEnd(&z);
    return out;
}

// One piece means no sync flush, only the finish. Even an empty string gives a complete stream,
// with its header and checksum.
std::string deflate_all(const std::string &s) { return deflate_pieces({s}); }

// Decompresses a complete zlib stream; a broken or unfinished one fails the test.
std::string inflate_all(const std::string &in) {
    z_stream z{};
    std::string out;
    unsigned char buf[4096];
    int r = Z_OK;
    EXPECT_EQ(inflateInit(&z), Z_OK);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    // Anything but Z_OK ends the loop. A stream that stops too early makes inflate report a buffer
    // error once its input is used up, so the loop ends and the check below fails instead of
    // spinning.
    while (r == Z_OK) {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        r = inflate(&z, Z_NO_FLUSH);
        out.append(reinterpret_cast<char *>(buf), sizeof buf - z.avail_out);
    }
    EXPECT_EQ(r, Z_STREAM_END);
    // Bytes left over would mean that something was written behind the end of the stream.
    EXPECT_EQ(z.avail_in, 0u);
    inflateEnd(&z);
    return out;
}

// compare() clamps the range to the length of s, so a string shorter than the head compares
// unequal and needs no length check.
bool starts_with(const std::string &s, const std::string &head) {
    return s.compare(0, head.size(), head) == 0;
}

// The length is tested first because the subtraction is unsigned: for a shorter string it would
// wrap to a huge position and compare() would throw.
bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Number of files in the package's private directory.
int item_files(const package *p) {
    // Counts directory entries other than the two dot entries, which shows how far a package has
    // been unpacked. A directory that cannot be opened counts as 0.
    int n = 0;
    if (DIR *d = opendir(p->base)) {
        while (dirent *e = readdir(d))
            n += std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0;
        closedir(d);
    }
    return n;
}

// A new package whose items are created in its own directory, in the order given.
Package make_package(const Items &items) {
    // A null path asks for a new package with no input behind it.
    Package p(package_open(nullptr, 0));
    EXPECT_TRUE(p);
    for (const auto &[name, content] : items) {
        const char *fn = nullptr;
        // With the create flag the call only reserves a name and hands back a path. The file
        // itself has to be written by the caller, which the next line does.
        EXPECT_EQ(package_get_item(p.get(), name.c_str(), 1, &fn), 1);
        write_file(fn, content);
    }
    return p;
}

// The name a save uses for its temporary: the target, the host name and the process id, joined by
// dots. The failure test puts a directory there to get in the way of a save, and expects the long
// form in a message.
std::string temporary_path(const std::string &target) {
    return target + "." + host_name() + "." + std::to_string(getpid());
}

// Points descriptor FD at WITH until destroyed.
struct Redirect {
    int fd, saved;
    // Keeps a duplicate of the old descriptor so that it can be put back later. The descriptor
    // passed as WITH stays the caller's to close.
    Redirect(int f, int with) : fd(f), saved(dup(f)) {
        // Text still buffered in stdio belongs to the old target, so it has to leave before the
        // descriptor changes.
        fflush(nullptr);
        dup2(with, fd);
    }
    ~Redirect() {
        // The same in the other direction: what was printed during the redirection must reach WITH
        // before the old target returns.
        fflush(nullptr);
        dup2(saved, fd);
        close(saved);
    }
};

// Captures standard error through a pipe, which a file size limit does not touch. The text
// must fit the pipe.
struct StderrPipe {
    int fds[2] = {-1, -1};
    std::unique_ptr<Redirect> to;
    StderrPipe() {
        EXPECT_EQ(pipe(fds), 0);
        to = std::make_unique<Redirect>(2, fds[1]);
    }
    std::string finish() {
        std::string s;
        char buf[4096];
        ssize_t n;
        // The order counts. Descriptor 2 and fds[1] both hold the write end open, and read()
        // reports the end only when both are gone; with either one left open the loop below would
        // block for good.
        to.reset();
        close(fds[1]);
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            s.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        return s;
    }
};

// Runs FN with files limited to LIMIT bytes (unlimited: 0), SIGXFSZ ignored and standard
// error captured; returns what FN wrote there.
std::string with_size_limit(rlim_t limit, const std::function<void()> &fn) {
    rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, the call fails
    // with EFBIG instead, which is the "File too large" that the tests look for.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    StderrPipe err;
    if (limit) {
        // Only the soft limit is lowered and the hard one is kept, so an ordinary user may raise
        // it again afterwards.
        rlimit rl = {limit, saved.rlim_max};
        setrlimit(RLIMIT_FSIZE, &rl);
    }
    fn();
    // Limit and signal handling go back to their saved state before the text is collected, so that
    // later files are not cut short by them.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
    return err.finish();
}

const Items &sample_items() {
    // Built once, on the first call. The samples cover a text, an empty item, a name that fills
    // its field, and content with zero bytes; the last one needs its length of 11 spelled out
    // because a plain literal would stop at its first zero byte.
    static const Items items = {
        {"timestamp", "1700000000\n"},
        {"empty", ""},
        {kHex, random_bytes(200000, 1)},          // larger than one 64 KiB chunk
        {"id_meta", std::string("\0\1\2 binary\0", 11)},
    };
    return items;
}

TEST(PackageWrite, PlainAndCompressedLayouts) {
    const struct { int compress; const char *magic; } cases[] = {{0, "KOLV"}, {1, "KOLZ"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.magic);
        ScratchDir s;
        args.compress_flag = c.compress;
        Package p = make_package(sample_items());
        CaptureStderr();
        ASSERT_EQ(package_save(p.get(), s.path("pkg").c_str()), 0);
        EXPECT_EQ(GetCapturedStderr(), "");

        std::string file = s.read("pkg");
        ASSERT_GE(file.size(), 4u);
        EXPECT_EQ(file.substr(0, 4), c.magic);
        std::string body = file.substr(4);
        // Both formats carry the same records behind the magic, so the compressed body is unpacked
        // first and then held against the same expected bytes.
        EXPECT_EQ(c.compress ? inflate_all(body) : body, records(sample_items()));
        // The exact listing also shows that the save left no temporary beside its target.
        EXPECT_EQ(s.entries(""), (std::vector<std::string>{"pkg", "tmp"}));
    }
}

TEST(PackageRead, AllFourMagicsReadAndResave) {
    const struct { const char *magic; bool compressed, reversed; } cases[] = {
        {"KOLV", false, false}, {"KOLZ", true, false},
        {"VLOK", false, true}, {"ZLOK", true, true},
    };
    // The expected body of both saved files whatever the input was: a reversed input must come out
    // with its sizes in the host's order.
    const std::string native = records(sample_items());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.magic);
        ScratchDir s;
        // Reversing touches only the size fields; names and contents are byte strings without an
        // order.
        std::string body = records(sample_items(), c.reversed);
        s.write("in", c.magic + (c.compressed ? deflate_all(body) : body));

        Package p(package_open(s.path("in").c_str(), 0));
        ASSERT_TRUE(p);
        // Starts at 1 so that the check for 0 below proves that the walk stored its result.
        int r = 1;
        CaptureStderr();
        EXPECT_EQ(package_items(p.get(), &r), sample_items());
        EXPECT_EQ(r, 0);

        // Re-saved in this run's format, whatever the input was.
        args.compress_flag = 0;
        // The same package is saved twice in a row, so a save must leave its items in place for
        // the next one.
        EXPECT_EQ(package_save(p.get(), s.path("plain").c_str()), 0);
        args.compress_flag = 1;
        EXPECT_EQ(package_save(p.get(), s.path("z").c_str()), 0);
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_EQ(s.read("plain"), "KOLV" + native);
        std::string z = s.read("z");
        EXPECT_EQ(z.substr(0, 4), "KOLZ");
        EXPECT_EQ(inflate_all(z.substr(4)), native);
    }
}

TEST(PackageRead, ReversedSizeFieldMeansOtherByteOrder) {
    ScratchDir s;
    std::string content = random_bytes(256, 2);
    // Read in little-endian order without the swap, these bytes would mean 2^48, so a missed swap
    // cannot pass unnoticed. The explicit length keeps the zero bytes in the string.
    std::string size("\0\0\0\0\0\0\1\0", 8);   // 256, written on a big-endian host
    s.write("in", "VLOK" + name_field("x") + size + content);
    Package p(package_open(s.path("in").c_str(), 0));
    ASSERT_TRUE(p);
    const char *fn = nullptr;
    ASSERT_EQ(package_get_item(p.get(), "x", 0, &fn), 1);
    EXPECT_EQ(read_file(fn), content);
}

TEST(PackageRead, EmptyPackages) {
    const struct { const char *what; std::string file; } cases[] = {
        {"plain magic only", "KOLV"},
        {"empty stream", "KOLZ" + deflate_all("")},
        {"compressed magic without a stream", "KOLZ"},
        {"reversed magic only", "VLOK"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir s;
        s.write("in", c.file);
        Package p(package_open(s.path("in").c_str(), 0));
        ASSERT_TRUE(p);
        int r = 1;
        CaptureStderr();
        // A bare magic is a valid empty package in both formats. For the compressed one even the
        // stream may be missing, and this still counts as a clean end.
        EXPECT_EQ(package_items(p.get(), &r), Items{});
        EXPECT_EQ(r, 0);
        EXPECT_EQ(GetCapturedStderr(), "");
        // The walk reached the end of the input, and the package marks that by setting its
        // descriptor to -1.
        EXPECT_EQ(p->read_fd, -1);
    }
}

TEST(PackageWrite, NewEmptyPackage) {
    ScratchDir s;
    Package p(package_open(nullptr, 0));
    ASSERT_TRUE(p);
    EXPECT_EQ(package_save(p.get(), s.path("plain").c_str()), 0);
    args.compress_flag = 1;
    EXPECT_EQ(package_save(p.get(), s.path("z").c_str()), 0);
    EXPECT_EQ(s.read("plain"), "KOLV");
    std::string z = s.read("z");
    // A compressed package without items still carries a whole zlib stream behind the magic,
    // unlike the shortest input that the reader accepts.
    ASSERT_GT(z.size(), 4u);
    EXPECT_EQ(z.substr(0, 4), "KOLZ");
    EXPECT_EQ(inflate_all(z.substr(4)), "");
}

TEST(PackageItems, NamesOf32And33Characters) {
    ScratchDir s;
    // Differs from kHex only in its 33rd character, which has no place in a record, so the two
    // names become the same once saved.
    const std::string n33 = kHex + "X";
    Package p = make_package({{kHex, "digest"}});
    s.write("long", "long");
    ASSERT_EQ(package_add_file(p.get(), n33.c_str(), s.path("long").c_str()), 0);
    ASSERT_EQ(package_save(p.get(), s.path("pkg").c_str()), 0);
    // The name field holds the first 32 characters and no terminator.
    EXPECT_EQ(s.read("pkg"), "KOLV" + kHex + size_field(6) + "digest" + kHex + size_field(4) +
                                 "long");

    Package q(package_open(s.path("pkg").c_str(), 0));
    ASSERT_TRUE(q);
    int r = 1;
    // Two records of one name are not an error and are not merged; the walk gives both in file
    // order.
    EXPECT_EQ(package_items(q.get(), &r), (Items{{kHex, "digest"}, {kHex, "long"}}));
    EXPECT_EQ(r, 0);
    // Only the first 32 characters count in a lookup: both names find the first record.
    for (const std::string &name : {kHex, n33}) {
        const char *fn = nullptr;
        EXPECT_EQ(package_get_item(q.get(), name.c_str(), 0, &fn), 1);
        EXPECT_EQ(read_file(fn), "digest");
    }
}

TEST(PackageItems, TwoItemsOfOneName) {
    ScratchDir s;
    s.write("a", "first");
    s.write("b", "second");
    Package p(package_open(nullptr, 0));
    ASSERT_TRUE(p);
    ASSERT_EQ(package_add_file(p.get(), "dup", s.path("a").c_str()), 0);
    ASSERT_EQ(package_add_file(p.get(), "dup", s.path("b").c_str()), 0);
    const char *fn = nullptr;
    ASSERT_EQ(package_get_item(p.get(), "dup", 0, &fn), 1);
    // For a file added by reference the lookup returns the path it was added with, so the path
    // tells which of the two items was found.
    EXPECT_EQ(std::string(fn), s.path("a"));
    ASSERT_EQ(package_save(p.get(), s.path("pkg").c_str()), 0);

    Package q(package_open(s.path("pkg").c_str(), 0));
    ASSERT_TRUE(q);
    // The rule that the first item wins must hold after reading back as well. The paths are new
    // ones in the package's own directory, so the contents are compared this time.
    ASSERT_EQ(package_get_item(q.get(), "dup", 0, &fn), 1);
    EXPECT_EQ(read_file(fn), "first");
    int r = 1;
    EXPECT_EQ(package_items(q.get(), &r), (Items{{"dup", "first"}, {"dup", "second"}}));
    EXPECT_EQ(r, 0);
}

// Dropping an item of a name that several items share leaves the next of them to be found, by
// name and by path; once the last is dropped the name is missing. Moving an item ahead keeps it
// the one found.
TEST(PackageItems, DroppedAndLeadingItemsOfARepeatedName) {
    ScratchDir s;
    for (const char *f : {"a", "b", "c", "o"})
        s.write(f, f);
    Package p(package_open(nullptr, 0));
    ASSERT_TRUE(p);
    ASSERT_EQ(package_add_file(p.get(), "dup", s.path("a").c_str()), 0);
    ASSERT_EQ(package_add_file(p.get(), "other", s.path("o").c_str()), 0);
    ASSERT_EQ(package_add_file(p.get(), "dup", s.path("b").c_str()), 0);
    ASSERT_EQ(package_add_file(p.get(), "dup", s.path("c").c_str()), 0);
    // The list of leading names ends with a null pointer, as package_lead_item is given no count.
    const char *const leading[] = {"other", nullptr};
    // The order starts as dup(a), other, dup(b), dup(c). The first lead gives other, a, b, c, and
    // dup still finds a. Dropping a leaves b, the lead of b changes nothing, dropping b leaves c,
    // and dropping c leaves no dup. The last step drops a name that is already gone, and the count
    // stays at 1.
    const struct {
        bool drop;             // else lead "dup" behind "other"
        const char *found;     // the file "dup" finds afterwards; null: none
        unsigned long items;
    } steps[] = {{false, "a", 4}, {true, "b", 3}, {false, "b", 3}, {true, "c", 2},
                 {true, nullptr, 1}, {true, nullptr, 1}};
    for (const auto &step : steps) {
        SCOPED_TRACE(std::string(step.drop ? "drop, then " : "lead, then ") +
                     (step.found ? step.found : "none"));
        if (step.drop)
            package_drop_item(p.get(), "dup");
        else
            package_lead_item(p.get(), "dup", leading);
        const char *fn = nullptr;
        EXPECT_EQ(package_get_item(p.get(), "dup", 0, &fn), step.found ? 1 : 0);
        if (step.found) {
            EXPECT_EQ(std::string(fn), s.path(step.found));
            // The path must lead back to the item too, so the lookup by path has to follow drops
            // and moves just as the lookup by name does.
            EXPECT_EQ(std::string(package_shown_path(p.get(), fn)), s.path(step.found));
        }
        EXPECT_EQ(package_count_items(p.get()), step.items);
        // The unrelated item must come through every step untouched.
        ASSERT_EQ(package_get_item(p.get(), "other", 0, &fn), 1);
        EXPECT_EQ(std::string(fn), s.path("o"));
    }
    ASSERT_EQ(package_save(p.get(), s.path("pkg").c_str()), 0);
    // Dropped items must not reach the saved file either; one record is left.
    EXPECT_EQ(s.read("pkg"), "KOLV" + record("other", "o"));
}

TEST(PackageItems, ReferencedFilesAreReadAtSaveAndNeverDeleted) {
    ScratchDir s;
    s.write("keep", "kept");
    s.write("gone", "lost");
    {
        // The inner scope removes the package before the checks behind it, which look at what the
        // removal left on disk.
        Package p(package_open(nullptr, 0));
        ASSERT_TRUE(p);
        ASSERT_EQ(package_add_file(p.get(), "keep", s.path("keep").c_str()), 0);
        ASSERT_EQ(package_add_file(p.get(), "gone", s.path("gone").c_str()), 0);
        const char *fn = nullptr;
        ASSERT_EQ(package_get_item(p.get(), "own", 1, &fn), 1);
        write_file(fn, "own");
        // The referenced file disappears after it was added. The save is expected to leave such an
        // item out silently and still succeed, so the output holds two records.
        ASSERT_EQ(unlink(s.path("gone").c_str()), 0);
        s.write("keep", "changed after adding");    // content is taken when saving

        CaptureStderr();
        EXPECT_EQ(package_save(p.get(), s.path("pkg").c_str()), 0);
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_EQ(s.read("pkg"), "KOLV" + record("keep", "changed after adding") +
                                     record("own", "own"));
    }
    EXPECT_EQ(s.read("keep"), "changed after adding");
    EXPECT_TRUE(s.no_temporary_left());
}

TEST(PackageLookup, UnpacksOnlyAsFarAsNeeded) {
    ScratchDir s;
    s.write("in", "KOLV" + records({{"timestamp", "1"}, {"version", "2"}, {"a", "3"},
                                    {"b", ""}, {"c", "5"}}));
    Package p(package_open(s.path("in").c_str(), 0));
    ASSERT_TRUE(p);
    EXPECT_EQ(item_files(p.get()), 0);          // opening reads only the magic

    const char *fn = nullptr;
    ASSERT_EQ(package_get_item(p.get(), "version", 0, &fn), 1);
    EXPECT_EQ(read_file(fn), "2");
    // Two files for one lookup: the items come from the input in order, so timestamp had to be
    // unpacked to get to version.
    EXPECT_EQ(item_files(p.get()), 2);
    ASSERT_EQ(package_get_item(p.get(), "timestamp", 0, &fn), 1);
    EXPECT_EQ(read_file(fn), "1");
    EXPECT_EQ(item_files(p.get()), 2);          // already known
    // A caller that only wants to know whether an item exists may pass null for the path, as long
    // as it does not ask for creation.
    ASSERT_EQ(package_get_item(p.get(), "a", 0, nullptr), 1);
    EXPECT_EQ(item_files(p.get()), 3);

    // A miss can only be told by reading to the end, so this lookup unpacks the rest. The empty
    // item gets a file too, which makes five.
    EXPECT_EQ(package_get_item(p.get(), "missing", 0, &fn), 0);
    EXPECT_EQ(item_files(p.get()), 5);
    EXPECT_EQ(p->read_fd, -1);

    fn = nullptr;
    ASSERT_EQ(package_get_item(p.get(), "missing", 1, &fn), 1);
    ASSERT_NE(fn, nullptr);
    // Files in the private directory are numbered from 0 in the order in which items appear. Five
    // are in use, so the new one is number 5.
    EXPECT_EQ(std::string(package_shown_path(p.get(), fn)), std::string(p->base) + "/5");
    EXPECT_FALSE(path_exists(fn));   // the caller creates the file
    const char *again = nullptr;
    ASSERT_EQ(package_get_item(p.get(), "missing", 0, &again), 1);
    // The pointers themselves are compared, not the texts: a later lookup hands out the same
    // stored path.
    EXPECT_EQ(again, fn);
}

TEST(PackageLookup, LeadingLookupStopsBeforeAnyOtherItem) {
    // A leading lookup unpacks while the next item's name is in this list and gives up at the
    // first that is not. In the first case junk comes before timestamp, so the result is 0 with no
    // file written although timestamp is in the package.
    const char *const leading[] = {"timestamp", "version", "origin", nullptr};
    const struct {
        const char *what;
        Items file;
        const char *name;
        int found;
        int files;            // item files after the lookup
    } cases[] = {
        {"other item first", {{"junk", "J"}, {"timestamp", "1"}}, "timestamp", 0, 0},
        {"found among the leading ones", {{"timestamp", "1"}, {"version", "2"}, {"x", "X"}},
         "version", 1, 2},
        {"missing, the other item stays unread",
         {{"timestamp", "1"}, {"version", "2"}, {"x", "X"}}, "origin", 0, 2},
        {"missing at the end", {{"timestamp", "1"}}, "origin", 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir s;
        s.write("in", "KOLV" + records(c.file));
        Package p(package_open(s.path("in").c_str(), 0));
        ASSERT_TRUE(p);
        CaptureStderr();
        EXPECT_EQ(package_get_leading_item(p.get(), c.name, leading, 0, nullptr), c.found);
        EXPECT_EQ(item_files(p.get()), c.files);
        // The item it stopped before is still there for an ordinary lookup and for the walk.
        int r = 1;
        // The lookup has already taken the next item's header from the input in order to see its
        // name. The package must keep it, or this walk would lose that item or read on at the
        // wrong place.
        EXPECT_EQ(package_items(p.get(), &r), c.file);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(GetCapturedStderr(), "");
    }
}

TEST(PackageRead, ItemLimitStopsUnpackingForGood) {
    ScratchDir s;
    s.write("in", "KOLV" + records({{"a", "A"}, {"b", "B"}, {"c", "C"}, {"d", "D"}}));
    Package p(package_open(s.path("in").c_str(), 0));
    ASSERT_TRUE(p);
    ASSERT_EQ(package_get_item(p.get(), "a", 0, nullptr), 1);
    package_limit_items(p.get(), 2);            // the one unpacked already counts
    int r = 1;
    CaptureStderr();
    // The limit of 2 counts the item a, so the walk delivers a and b and then fails at c.
    EXPECT_EQ(package_items(p.get(), &r), (Items{{"a", "A"}, {"b", "B"}}));
    EXPECT_EQ(r, -1);
    // The message can name c although c is not unpacked, since its header is read before the limit
    // is applied.
    EXPECT_EQ(GetCapturedStderr(), "Package holds more items than the 2 it can use; stopped at <c>\n");
    EXPECT_EQ(item_files(p.get()), 2);
    CaptureStderr();
    // The result is -1 and not 0: with the input given up, the package cannot tell whether d
    // exists. The reason was printed once and is not repeated.
    EXPECT_EQ(package_get_item(p.get(), "d", 0, nullptr), -1);
    // Saving has to fail as well, or a file with two of the four items would pass for the whole
    // package.
    EXPECT_EQ(package_save(p.get(), s.path("out").c_str()), -1);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_FALSE(path_exists(s.path("out")));
    p.reset();
    EXPECT_TRUE(s.no_temporary_left());
}

// A few compressed bytes may declare any size: one that the package's directory cannot hold is
// refused before a byte is written.
TEST(PackageRead, ItemBeyondTheFreeSpaceIsRefused) {
    ScratchDir s;
    // 2^60, which is the 1152921504606846976 in the expected message.
    const uint64_t size = uint64_t(1) << 60;
    s.write("in", "KOLZ" + deflate_all(name_field("huge") + size_field(size) + "abc"));
    Package p(package_open(s.path("in").c_str(), 0));
    ASSERT_TRUE(p);
    CaptureStderr();
    EXPECT_EQ(package_get_item(p.get(), "huge", 0, nullptr), -1);
    const std::string err = GetCapturedStderr();
    // The amount of free space differs from one machine to the next, so only the text before and
    // after that number is compared.
    EXPECT_TRUE(starts_with(err, "Package item <huge> needs 1152921504606846976 bytes, only "))
        << err;
    EXPECT_TRUE(ends_with(err, " free in " + std::string(p->base) + "\n")) << err;
    EXPECT_EQ(item_files(p.get()), 0);
    p.reset();
    EXPECT_TRUE(s.no_temporary_left());
}

struct Visit {
    Items seen;
    // The number of seen items is at least 1 when it is compared, so -1 never matches and the walk
    // runs to its end.
    int stop_at = -1;
};

int visit_cb(package *, const char *name, const char *path, void *u) {
    auto *v = static_cast<Visit *>(u);
    // The item is recorded before the stop is decided, so the one that stops the walk is in the
    // list too: with stop_at 2 the walk sees a and b and then returns -1.
    v->seen.emplace_back(name, read_file(path));
    return static_cast<int>(v->seen.size()) == v->stop_at ? -1 : 0;
}

TEST(PackageWalk, KnownItemsFirstThenFileOrder) {
    ScratchDir s;
    s.write("in", "KOLV" + records({{"a", "A"}, {"b", "B"}, {"c", "C"}}));
    s.write("x", "X");
    Package p(package_open(s.path("in").c_str(), 0));
    ASSERT_TRUE(p);
    // This makes a known, and the file added next goes behind it. The walk takes a and x first,
    // and only then unpacks b and c from the input.
    ASSERT_EQ(package_get_item(p.get(), "a", 0, nullptr), 1);
    ASSERT_EQ(package_add_file(p.get(), "x", s.path("x").c_str()), 0);

    Visit v;
    EXPECT_EQ(package_foreach(p.get(), visit_cb, &v), 0);
    EXPECT_EQ(v.seen, (Items{{"a", "A"}, {"x", "X"}, {"b", "B"}, {"c", "C"}}));

    Visit again;                                // a second walk sees the same, all known now
    EXPECT_EQ(package_foreach(p.get(), visit_cb, &again), 0);
    EXPECT_EQ(again.seen, v.seen);
}

TEST(PackageWalk, StopsOnCallbackOrInterrupt) {
    ScratchDir s;
    s.write("in", "KOLV" + records({{"a", "A"}, {"b", "B"}, {"c", "C"}}));
    {
        Package p(package_open(s.path("in").c_str(), 0));
        ASSERT_TRUE(p);
        Visit v;
        v.stop_at = 2;
        EXPECT_EQ(package_foreach(p.get(), visit_cb, &v), -1);
        EXPECT_EQ(v.seen, (Items{{"a", "A"}, {"b", "B"}}));
        EXPECT_EQ(item_files(p.get()), 2);      // nothing unpacked beyond the stop
    }
    {
        Package p(package_open(s.path("in").c_str(), 0));
        ASSERT_TRUE(p);
        Visit v;
        // Set after the package is open, so it is the walk that meets the flag. It gives up before
        // the first callback, and the list stays empty.
        interrupted = 1;
        CaptureStderr();
        EXPECT_EQ(package_foreach(p.get(), visit_cb, &v), -1);
        EXPECT_EQ(GetCapturedStderr(), "Canceled.\n");
        EXPECT_EQ(v.seen, Items{});
        // The flag is global and has to be cleared here, or the code that runs afterwards would
        // see itself as interrupted.
        interrupted = 0;
    }
    EXPECT_TRUE(s.no_temporary_left());
}

TEST(PackageOpen, FailuresLeaveNothingBehind) {
    enum Kind { MISSING, FILE_, DIRECTORY };
    // In the expected text @ stands for the path, which is known only once the scratch directory
    // exists. The force flag turns a missing file into an empty package but does not excuse a
    // wrong magic or a file that is too short.
    const struct { const char *what; Kind kind; std::string content; int force; bool opens;
                   std::string err; } cases[] = {
        {"missing", MISSING, "", 0, false, "Failed to open <@>: No such file or directory\n"},
        {"missing, forced", MISSING, "", 1, true, ""},
        {"not a package", FILE_, "KOLA and more", 1, false, "@ is not a kolv snapshot or patch\n"},
        {"lower-case magic", FILE_, "kolv", 0, false, "@ is not a kolv snapshot or patch\n"},
        {"three bytes", FILE_, "KOL", 0, false, "read(): EOF\n"},
        {"empty file", FILE_, "", 1, false, "read(): EOF\n"},
        {"directory", DIRECTORY, "", 0, false, "read(): Is a directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir s;
        std::string path = s.path("in");
        if (c.kind == FILE_)
            s.write("in", c.content);
        if (c.kind == DIRECTORY)
            s.mkdir("in");
        std::string err = c.err;
        // Replaces the first @ only, which is enough because no expected text has more than one;
        // texts without it stay as they are.
        if (size_t at = err.find('@'); at != std::string::npos)
            err.replace(at, 1, path);

        CaptureStderr();
        Package p(package_open(path.c_str(), c.force));
        EXPECT_EQ(GetCapturedStderr(), err);
        EXPECT_EQ(!!p, c.opens);
        if (p) {
            int r = 1;
            EXPECT_EQ(package_items(p.get(), &r), Items{});
            EXPECT_EQ(r, 0);
            p.reset();
        }
        EXPECT_TRUE(s.no_temporary_left());
    }
}

TEST(PackageRead, TruncatedPlainInput) {
    // Record a takes 44 bytes and b takes 1040, so with the magic the whole file has 1088. The cut
    // between the records lies at 48, and b.substr(40) is b's content without its header.
    const std::string a = record("a", "AAAA"), b = record("b", random_bytes(1000, 3));
    const std::string whole = "KOLV" + a + b;
    // A cut exactly between two records reads as a clean end, because the format has no item count
    // that could reveal it. A cut anywhere inside a record is an error, yet the complete items
    // before it are still delivered.
    const struct { const char *what; size_t length; Items items; int result; const char *err; }
        cases[] = {
        {"whole", whole.size(), {{"a", "AAAA"}, {"b", b.substr(40)}}, 0, ""},
        {"cut between records", 4 + a.size(), {{"a", "AAAA"}}, 0, ""},
        {"one byte of a name", 4 + a.size() + 1, {{"a", "AAAA"}}, -1, "Short read\n"},
        {"31 bytes of a name", 4 + a.size() + 31, {{"a", "AAAA"}}, -1, "Short read\n"},
        {"name without size", 4 + a.size() + 32, {{"a", "AAAA"}}, -1, "Short read\n"},
        {"inside the size", 4 + a.size() + 37, {{"a", "AAAA"}}, -1, "Short read\n"},
        {"inside the content", whole.size() - 1, {{"a", "AAAA"}}, -1, "Short read\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir s;
        s.write("in", whole.substr(0, c.length));
        Package p(package_open(s.path("in").c_str(), 0));
        ASSERT_TRUE(p);
        int r = 1;
        CaptureStderr();
        EXPECT_EQ(package_items(p.get(), &r), c.items);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(GetCapturedStderr(), c.err);
        EXPECT_EQ(item_files(p.get()), static_cast<int>(c.items.size()));   // no half item
        p.reset();
        EXPECT_TRUE(s.no_temporary_left());
    }
}

TEST(PackageRead, SizeFieldBeyondTheInput) {
    enum Source { FILE_, STDIN_FILE, STDIN_PIPE };
    const Source sources[] = {FILE_, STDIN_FILE, STDIN_PIPE};
    // Three bytes of content follow the header. The sizes are one byte too many, a moderate
    // excess, and two that no disk can hold; the last has all bits set and would be -1 if taken as
    // signed.
    const uint64_t sizes[] = {4, 1000000, uint64_t(1) << 62, ~uint64_t(0)};
    for (Source src : sources) {
        for (uint64_t size : sizes) {
            SCOPED_TRACE(std::to_string(src) + " " + std::to_string(size));
            ScratchDir s;
            const std::string file = "KOLV" + name_field("big") + size_field(size) + "abc";
            s.write("in", file);
            int fd = -1, fds[2] = {-1, -1};
            if (src == STDIN_FILE)
                fd = open(s.path("in").c_str(), O_RDONLY);
            if (src == STDIN_PIPE) {
                // The file has 47 bytes and fits the pipe's buffer, so it can be written in full
                // before there is a reader.
                ASSERT_EQ(pipe(fds), 0);
                ASSERT_EQ(write(fds[1], file.data(), file.size()),
                          static_cast<ssize_t>(file.size()));
                // Without this the reader would wait for more data instead of seeing the end of
                // the input.
                close(fds[1]);
                fd = fds[0];
            }
            std::unique_ptr<Redirect> in;
            if (src != FILE_)
                in = std::make_unique<Redirect>(0, fd);
            Package p(package_open(src == FILE_ ? s.path("in").c_str() : "-", 0));
            ASSERT_TRUE(p);
            const char *fn = nullptr;
            CaptureStderr();
            EXPECT_EQ(package_get_item(p.get(), "big", 0, &fn), -1);
            // A pipe's length is not known: a size beyond the free space is refused as such.
            const std::string err = GetCapturedStderr();
            // The threshold of 2^50 splits the four sizes: 4 and 1000000 fit on the disk and fail
            // later, when the pipe runs dry, while the two huge ones are turned down before the
            // content is read. A regular file on standard input has a known length, so there all
            // four are short reads.
            if (src == STDIN_PIPE && size > (uint64_t(1) << 50)) {
                EXPECT_TRUE(starts_with(err, "Package item <big> needs " + std::to_string(size) +
                                                 " bytes, only "));
                EXPECT_TRUE(ends_with(err, " free in " + std::string(p->base) + "\n")) << err;
            } else {
                EXPECT_EQ(err, "Short read\n");
            }
            EXPECT_EQ(item_files(p.get()), 0);
            // The package goes first, while descriptor 0 is still its input; then standard input
            // is put back, and last the source is closed.
            p.reset();
            in.reset();
            if (fd >= 0)
                close(fd);
            EXPECT_TRUE(s.no_temporary_left());
        }
    }
}

TEST(PackageRead, TruncatedCompressedInput) {
    const std::string a = record("a", "AAAA"), b = record("b", random_bytes(5000, 4));
    // Flush points: after record a, 20 bytes into b's name, 4 bytes into its size, 96 bytes
    // into its content.
    std::vector<size_t> cut;
    // The pieces of b are bytes 0 to 19, 20 to 35, 36 to 135 and the rest. The name ends at 32 and
    // the size at 40, so the second ends 4 bytes into the size and the third 96 bytes into the
    // content.
    const std::string z = deflate_pieces(
        {a, b.substr(0, 20), b.substr(20, 16), b.substr(36, 100), b.substr(136)}, &cut);
    ASSERT_EQ(cut.size(), 4u);
    const Items only_a = {{"a", "AAAA"}};
    // The rows named "input ends" cut the file, so the zlib stream itself is unfinished. Those
    // named "stream ends" hold a complete stream whose records stop too early; 200 bytes of b are
    // its header and 160 bytes of content. Both kinds must give the same answer.
    const struct { const char *what; std::string stream; Items items; int result;
                   const char *err; } cases[] = {
        {"whole", z, {{"a", "AAAA"}, {"b", b.substr(40)}}, 0, ""},
        {"input ends between records", z.substr(0, cut[0]), only_a, 0, ""},
        {"input ends inside a name", z.substr(0, cut[1]), only_a, -1, "Short read\n"},
        {"input ends inside a size", z.substr(0, cut[2]), only_a, -1, "Short read\n"},
        {"input ends inside content", z.substr(0, cut[3]), only_a, -1, "Short read\n"},
        {"stream ends inside a name", deflate_all(a + b.substr(0, 10)), only_a, -1,
         "Short read\n"},
        {"stream ends inside content", deflate_all(a + b.substr(0, 200)), only_a, -1,
         "Short read\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir s;
        s.write("in", "KOLZ" + c.stream);
        Package p(package_open(s.path("in").c_str(), 0));
        ASSERT_TRUE(p);
        int r = 1;
        CaptureStderr();
        EXPECT_EQ(package_items(p.get(), &r), c.items);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(GetCapturedStderr(), c.err);
        EXPECT_EQ(item_files(p.get()), static_cast<int>(c.items.size()));
        p.reset();
        EXPECT_TRUE(s.no_temporary_left());
    }
}

TEST(PackageRead, BrokenCompressedStream) {
    std::string good = deflate_all(records({{"a", "AAAA"}, {"b", "BB"}}));
    std::string bad_sum = good;
    // The last byte of a zlib stream belongs to its Adler-32 checksum, so the data still unpacks
    // and only the final comparison fails. Item b is withheld although its bytes came out right,
    // while a had been delivered before.
    bad_sum.back() ^= 0x55;                     // the stream's own checksum no longer agrees
    const struct { const char *what; std::string stream; Items items; } cases[] = {
        {"garbage", "this is no zlib stream at all", {}},
        {"checksum", bad_sum, {{"a", "AAAA"}}},     // noticed with the last content
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir s;
        s.write("in", "KOLZ" + c.stream);
        Package p(package_open(s.path("in").c_str(), 0));
        ASSERT_TRUE(p);
        int r = 1;
        CaptureStderr();
        EXPECT_EQ(package_items(p.get(), &r), c.items);
        EXPECT_EQ(r, -1);
        // The -3 is zlib's Z_DATA_ERROR, which inflate returns for a bad header as well as for a
        // wrong checksum.
        EXPECT_EQ(GetCapturedStderr(), "XXX inflate() failed -3\n");
        EXPECT_EQ(item_files(p.get()), static_cast<int>(c.items.size()));
        // The failure is final: a later save must not write the items read so far as if they
        // were the whole package.
        EXPECT_EQ(package_save(p.get(), s.path("out").c_str()), -1);
        EXPECT_FALSE(path_exists(s.path("out")));
        // Not 0, since what lies behind the broken place is unknown and the name cannot be called
        // missing.
        EXPECT_EQ(package_get_item(p.get(), "missing", 0, nullptr), -1);
        p.reset();
        EXPECT_TRUE(s.no_temporary_left());
    }
}

TEST(PackageRead, StandardInput) {
    const struct { const char *what; bool pipe; bool compressed; } cases[] = {
        {"file, plain", false, false}, {"file, compressed", false, true},
        {"pipe, plain", true, false}, {"pipe, compressed", true, true},
    };
    const Items items = {{"a", "AAAA"}, {"b", random_bytes(30000, 5)}, {"c", ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir s;
        const std::string file = c.compressed ? "KOLZ" + deflate_all(records(items))
                                              : "KOLV" + records(items);
        s.write("in", file);
        int fd = -1, fds[2];
        if (c.pipe) {
            ASSERT_EQ(pipe(fds), 0);
            // About 30 KB here: the magic, three headers of 40 bytes and 30004 bytes of content. A
            // larger file could block the write below, because nobody reads the pipe yet.
            ASSERT_LT(file.size(), 60000u);     // fits the pipe without a writer thread
            ASSERT_EQ(write(fds[1], file.data(), file.size()),
                      static_cast<ssize_t>(file.size()));
            close(fds[1]);
            fd = fds[0];
        } else {
            fd = open(s.path("in").c_str(), O_RDONLY);
        }
        {
            Redirect in(0, fd);
            Package p(package_open("-", 0));
            ASSERT_TRUE(p);
            // The package reads from descriptor 0 itself, not from a duplicate, which is why
            // closing it needs care.
            EXPECT_EQ(p->read_fd, 0);
            int r = 1;
            EXPECT_EQ(package_items(p.get(), &r), items);
            EXPECT_EQ(r, 0);
            EXPECT_EQ(p->read_fd, -1);
            // Removed by hand inside the redirection, so that the next check sees descriptor 0 as
            // the package left it.
            p.reset();
            EXPECT_NE(fcntl(0, F_GETFD), -1);   // standard input is never closed
        }
        close(fd);
        EXPECT_TRUE(s.no_temporary_left());
    }
}

TEST(PackageSave, ReplacesExistingTarget) {
    ScratchDir s;
    s.write("target", "old content");
    Package p = make_package(sample_items());
    ASSERT_EQ(package_save(p.get(), s.path("target").c_str()), 0);
    EXPECT_EQ(s.read("target"), "KOLV" + records(sample_items()));
    ASSERT_EQ(package_save(p.get(), s.path("target").c_str()), 0);     // again, same result
    EXPECT_EQ(s.read("target"), "KOLV" + records(sample_items()));
    EXPECT_EQ(s.entries(""), (std::vector<std::string>{"target", "tmp"}));
}

TEST(PackageSave, FailureLeavesTargetUnchanged) {
    struct Case {
        const char *what;
        // Gets the target by reference because some cases aim the save at a different path.
        std::function<void(ScratchDir &, package *, std::string &target)> setup;
        std::string err;                        // "@" stands for the target
        std::vector<std::string> entries;       // of the scratch root afterwards
        rlim_t size_limit = 0;
    };
    const std::string long_name(240, 'n');
    auto nothing = [](ScratchDir &, package *, std::string &) {};
    const std::vector<Case> cases = {
        {"interrupt while unpacking the input",
         [](ScratchDir &s, package *, std::string &) {
             s.write("in", "KOLV" + records({{"x", "X"}}));
             // Set while the setup runs, so the package that the loop opens on this input meets
             // the flag already. Opening still works, and the save is the first step that gives
             // up, as it has to unpack the item x.
             interrupted = 1;
         },
         "Canceled.\n", {"in", "target", "tmp"}},
        {"interrupt while writing",
         [](ScratchDir &, package *, std::string &) { interrupted = 1; },
         "Canceled.\n", {"target", "tmp"}},
        {"temporary name taken by a directory",
         [](ScratchDir &s, package *, std::string &) { s.mkdir(temporary_path("target")); },
         "link(): Is a directory\n", {"target", temporary_path("target"), "tmp"}},
        {"target directory missing",
         [](ScratchDir &s, package *, std::string &t) { t = s.path("gone/target"); },
         "open(\"@\"): No such file or directory\n", {"target", "tmp"}},
        {"item that cannot be read",
         [](ScratchDir &s, package *p, std::string &) {
             // The directory can be added like a file, since its content is looked at only when
             // saving; the read then fails.
             s.write("dir/file", "x");
             package_add_file(p, "dir", s.path("dir").c_str());
         },
         "read(): Is a directory\n", {"dir", "target", "tmp"}},
        {"temporary path too long",
         [&](ScratchDir &s, package *, std::string &t) {
             // The target's own path still fits, as the old file there shows, but the temporary
             // adds the host name and the process id and goes over the limit.
             t = s.path(long_name);
             s.write(long_name, "old");
         },
         "Path too long: " + std::string("@.") + host_name() + "." + std::to_string(getpid()) +
             "\n",
         {long_name, "target", "tmp"}},
        {"file size limit inside the magic", nothing, "write(): File too large\n",
         {"target", "tmp"}, 2},
        {"file size limit inside an item", nothing, "ftruncate(): File too large\n",
         {"target", "tmp"}, 10000},
    };
    // The second item is far larger than the limit of 10000 bytes, so the magic and the item x get
    // through and the failure falls on y. The limit of 2 already stops the 4-byte magic.
    const Items items = {{"x", "X"}, {"y", random_bytes(100000, 6)}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir s;
        s.write("target", "old content");
        Package p = make_package(items);
        std::string target = s.path("target");
        c.setup(s, p.get(), target);
        // One case wants a package with input still unread. If its setup left a file "in", the
        // package opened on it takes the place of the prepared one, which the move removes.
        if (s.exists("in")) {
            Package q(package_open(s.path("in").c_str(), 0));
            ASSERT_TRUE(q);
            p = std::move(q);
        }
        // Read after the setup, because the setup may have pointed the target at another file.
        std::string before = read_file(target);
        std::string err = c.err;
        if (size_t at = err.find('@'); at != std::string::npos)
            err.replace(at, 1, target);

        int r = 0;
        std::string got = with_size_limit(c.size_limit,
                                          [&] { r = package_save(p.get(), target.c_str()); });
        // Cleared before the checks, so that neither they nor the next case run with the interrupt
        // still pending.
        interrupted = 0;

        EXPECT_EQ(r, -1);
        EXPECT_EQ(got, err);
        EXPECT_EQ(read_file(target), before);
        // Nothing new may lie beside the target. The one temporary name that appears in a list is
        // the directory that the case made itself.
        EXPECT_EQ(s.entries(""), c.entries);
        p.reset();
        EXPECT_TRUE(s.no_temporary_left());
    }
}

TEST(PackageSave, CompressedWriteFailures) {
    const struct { const char *what; rlim_t limit; const char *err; } cases[] = {
        {"inside the magic", 2, "write(): File too large\n"},
        {"inside the stream", 10000, "write(): File too large\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir s;
        s.write("target", "old content");
        args.compress_flag = 1;
        // Random content keeps the compressed stream well above 10000 bytes; text that compresses
        // well might stay below the limit and save without an error.
        Package p = make_package({{"x", "X"}, {"y", random_bytes(100000, 7)}});
        int r = 0;
        std::string got = with_size_limit(
            c.limit, [&] { r = package_save(p.get(), s.path("target").c_str()); });

        EXPECT_EQ(r, -1);
        EXPECT_EQ(got, c.err);
        EXPECT_EQ(s.read("target"), "old content");
        EXPECT_EQ(s.entries(""), (std::vector<std::string>{"target", "tmp"}));
    }
}

TEST(PackageSave, UnwritableDirectoryForOrdinaryUsers) {
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not stop the superuser";
    ScratchDir s;
    s.write("ro/target", "old content");
    // Without write permission no new entry can be made in the directory, although the target in
    // it could still be read.
    ASSERT_EQ(chmod(s.path("ro").c_str(), 0555), 0);
    Package p = make_package({{"x", "X"}});
    CaptureStderr();
    EXPECT_EQ(package_save(p.get(), s.path("ro/target").c_str()), -1);
    EXPECT_EQ(GetCapturedStderr(),
              "open(\"" + s.path("ro/target") + "\"): Permission denied\n");
    EXPECT_EQ(s.read("ro/target"), "old content");
    EXPECT_EQ(s.entries("ro"), std::vector<std::string>{"target"});
}

TEST(PackageSave, StandardOutput) {
    const struct { const char *fn; int compress; } cases[] = {
        {nullptr, 0}, {"-", 0}, {nullptr, 1}, {"-", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fn ? c.fn : "null") + (c.compress ? " compressed" : ""));
        ScratchDir s;
        // Run inside the scratch directory, a save that took "-" for a file name would leave a
        // file of that name, and the listing at the end would show it.
        ASSERT_EQ(chdir(s.root.c_str()), 0);
        args.compress_flag = c.compress;
        Package p = make_package(sample_items());
        int out = open(s.path("out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
        ASSERT_GE(out, 0);
        int r;
        {
            // The redirection covers just the save and the descriptor check. Its end restores
            // standard output before anything is compared, so messages from the checks do not land
            // in the file.
            Redirect to(1, out);
            r = package_save(p.get(), c.fn);
            EXPECT_NE(fcntl(1, F_GETFD), -1);   // standard output stays open
        }
        close(out);
        EXPECT_EQ(r, 0);
        std::string file = s.read("out");
        ASSERT_GE(file.size(), 4u);
        EXPECT_EQ(file.substr(0, 4), c.compress ? "KOLZ" : "KOLV");
        EXPECT_EQ(c.compress ? inflate_all(file.substr(4)) : file.substr(4),
                  records(sample_items()));
        EXPECT_EQ(s.entries(""), (std::vector<std::string>{"out", "tmp"}));
    }
}

TEST(PackageSave, VerboseNotes) {
    ScratchDir s;
    args.verbose_flag = 1;
    // The name has 36 characters. The note on writing shows it in full, since the item still has
    // it, while the note on reading shows the 32 that the record could keep.
    Package p = make_package({{kHex + "tail", "abc"}});
    CaptureStderr();
    ASSERT_EQ(package_save(p.get(), s.path("pkg").c_str()), 0);
    EXPECT_EQ(GetCapturedStderr(), "Writing " + kHex + "tail (3 bytes) to package.\n");
    Package q(package_open(s.path("pkg").c_str(), 0));
    ASSERT_TRUE(q);
    CaptureStderr();
    EXPECT_EQ(package_get_item(q.get(), kHex.c_str(), 0, nullptr), 1);
    EXPECT_EQ(GetCapturedStderr(), "Reading " + kHex + " (3) from package.\n");
}

// Makes TMPDIR a directory whose path has exactly LENGTH characters.
std::string tmpdir_of_length(ScratchDir &s, size_t length) {
    // Adds directories of at most 100 characters until the length is reached; the 1 subtracted is
    // for the slash. From a root of 20 characters to 250 the steps are 121, 222 and then 27
    // letters behind a slash. A root that is already longer than LENGTH skips the loop and fails
    // the check.
    std::string dir = s.root;
    while (dir.size() < length) {
        size_t n = std::min<size_t>(100, length - dir.size() - 1);
        dir += "/" + std::string(n, 'd');
        ::mkdir(dir.c_str(), 0777);
    }
    EXPECT_EQ(dir.size(), length);
    setenv("TMPDIR", dir.c_str(), 1);
    return dir;
}

TEST(PackageOpen, TemporaryPathsThatDoNotFitAreRefused) {
    {
        ScratchDir s;
        std::string dir = tmpdir_of_length(s, 250);     // dir/pkgXXXXXX needs 260 bytes
        CaptureStderr();
        Package p(package_open(nullptr, 0));
        EXPECT_FALSE(p);
        EXPECT_EQ(GetCapturedStderr(), "Path too long: " + dir + "/pkgXXXXXX\n");
        // entries() takes a path relative to the scratch root, so the root and its slash are cut
        // off. The directory must be empty, since the refusal comes before anything is created.
        EXPECT_EQ(s.entries(dir.substr(s.root.size() + 1)), std::vector<std::string>{});
    }
    {
        ScratchDir s;
        std::string dir = tmpdir_of_length(s, 249);     // base fits, base/0 does not
        s.write("in", "KOLV" + records({{"a", "A"}}));
        // Unpacking an item and creating one both need a numbered path in the private directory,
        // so both have to notice that it does not fit.
        for (const bool unpack : {true, false}) {
            SCOPED_TRACE(unpack ? "unpacking" : "creating");
            Package p(package_open(unpack ? s.path("in").c_str() : nullptr, 0));
            ASSERT_TRUE(p);
            // 249 characters, a slash and the 9 of pkgXXXXXX make 259, the longest path that is
            // still accepted; "/0" would bring it to 261.
            ASSERT_EQ(std::strlen(p->base), 259u);
            const char *fn = nullptr;
            CaptureStderr();
            // The create flag is the opposite of unpack: the item a is looked up in the input, the
            // item new is to be created.
            EXPECT_EQ(package_get_item(p.get(), unpack ? "a" : "new", !unpack, &fn), -1);
            EXPECT_EQ(GetCapturedStderr(), "Path too long: " + std::string(p->base) + "/0\n");
            EXPECT_EQ(item_files(p.get()), 0);
            p.reset();
            EXPECT_EQ(s.entries(dir.substr(s.root.size() + 1)), std::vector<std::string>{});
        }
    }
}

TEST(PackageRemove, ReportsWhatItCannotDelete) {
    ScratchDir s;
    Package p(package_open(nullptr, 0));
    ASSERT_TRUE(p);
    const char *fn = nullptr;
    ASSERT_EQ(package_get_item(p.get(), "x", 1, &fn), 1);
    // Copied into strings because the pointers belong to the package, and the messages are checked
    // after it is gone.
    std::string path = fn, base = p->base, shown = package_shown_path(p.get(), fn);
    // The item's path was only reserved, so the directory can take it. Deleting it as a file
    // fails, and because it stays, the private directory is not empty and cannot be removed
    // either, which gives the second message.
    ASSERT_EQ(mkdir(path.c_str(), 0777), 0);    // something else made a directory there
    write_file(path + "/inner", "x");
    CaptureStderr();
    p.reset();
    EXPECT_EQ(GetCapturedStderr(), "Failed to remove <" + shown + ">: Is a directory\n"
                                   "Failed to remove <" + base + ">: Directory not empty\n");
}

TEST(PackageDeathTest, ProgrammingErrorsStop) {
    ScratchDir s;
    Package p(package_open(nullptr, 0));
    ASSERT_TRUE(p);
    const char *fn = nullptr;
    // EXPECT_DEATH runs the call in a child process, so the assertion ends only that child and p
    // can be used again in the following checks.
    EXPECT_DEATH(package_get_item(nullptr, "x", 0, &fn), "Assertion failed: p && name");
    EXPECT_DEATH(package_get_item(p.get(), nullptr, 0, &fn), "Assertion failed: p && name");
    // With the create flag the path is the only way for the caller to learn where to write the
    // file, so null is refused here although a plain lookup accepts it.
    EXPECT_DEATH(package_get_item(p.get(), "x", 1, nullptr), "Assertion failed: fn");
    EXPECT_DEATH(package_remove(nullptr), "Assertion failed: p");
}

}  // namespace
