// md5_test.cc — MD5 against the reference vectors and the system's md5sum, and the digesting of
// files: read loop versus mapped windows, early end, shrinking and modified files, messages.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "md5.h"
#include "md5util.h"
#include "scratch.h"
#include "signals.h"

namespace {

constexpr size_t MiB = 1048576;

std::string hex(const unsigned char *md) {
    char txt[33];
    fhex(md, 16, txt);
    txt[32] = '\0';
    return txt;
}

// Reproducible bytes that do not repeat within the lengths used here.
std::string pseudo_random(size_t n, uint64_t seed) {
    std::string s(n, '\0');
    uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s[i] = (char)(x >> 24);
    }
    return s;
}

// What the system's md5sum says about the file at PATH.
std::string md5sum_of(const std::string &path) {
    std::string cmd = "md5sum '" + path + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return "popen failed";
    char out[33] = {0};
    size_t n = fread(out, 1, 32, p);
    int status = pclose(p);
    if (n != 32 || status != 0)
        return "md5sum failed";
    return out;
}

struct FdmdResult {
    int r;
    std::string digest;   // hexadecimal, or "untouched" when MD kept its fill
    std::string err;
};

FdmdResult run_fdmd5(int fd, off_t l) {
    unsigned char md[16];
    std::memset(md, 0xAA, sizeof md);
    testing::internal::CaptureStderr();
    int r = fdmd5(fd, l, md);
    std::string err = testing::internal::GetCapturedStderr();
    unsigned char fill[16];
    std::memset(fill, 0xAA, sizeof fill);
    std::string d = std::memcmp(md, fill, 16) == 0 ? "untouched" : hex(md);
    return {r, d, err};
}

FdmdResult run_fdmd5_on(const std::string &path, off_t l) {
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    FdmdResult res = run_fdmd5(fd, l);
    close(fd);
    return res;
}

}  // namespace

TEST(Md5, ReferenceVectors) {
    const struct { const char *in, *out; } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(md5_hex(c.in), c.out);
    }
}

// Lengths around the padding boundary (55/56), the block boundary, the read/map boundary of
// fdmd5 and a few odd ones; each is checked one-shot, through fmd5 and against md5sum.
TEST(Md5, AgreesWithMd5sum) {
    ScratchDir s;
    const size_t lengths[] = {0,    1,    3,    55,   56,   57,      63,      64,
                              65,   119,  120,  121,  127,  128,     129,     192,
                              4096, 4097, 65535, 1000003, MiB - 1, MiB, MiB + 1, 3 * MiB + 17};
    for (size_t n : lengths) {
        SCOPED_TRACE(n);
        std::string data = pseudo_random(n, n);
        s.write("f", data);
        std::string want = md5sum_of(s.path("f"));
        EXPECT_EQ(md5_hex(data), want);

        unsigned char md[16];
        EXPECT_EQ(fmd5(s.path("f").c_str(), md), 0);
        EXPECT_EQ(hex(md), want);
    }
}

TEST(Md5, UnevenPiecesEqualOneShot) {
    std::string data = pseudo_random(20000, 7);
    const int pieces[] = {1, 0, 2, 3, -4, 5, 7, 11, 13, 63, 64, 65, 1, 127, 128, 129, 255, 1000};
    md5_state_t st;
    md5_init(&st);
    size_t off = 0;
    for (size_t i = 0; off < data.size(); ++i) {
        int n = pieces[i % (sizeof pieces / sizeof pieces[0])];
        if (n > 0 && off + (size_t)n > data.size())
            n = (int)(data.size() - off);
        // Zero and negative counts must be ignored while bytes are pending in the buffer.
        md5_append(&st, reinterpret_cast<const md5_byte_t *>(data.data() + off), n);
        if (n > 0)
            off += (size_t)n;
    }
    unsigned char md[16];
    md5_finish(&st, md);
    EXPECT_EQ(hex(md), md5_hex(data));
}

// The bit count is 64 bits wide: a message longer than 512 MiB carries into the high word.
TEST(Md5, BitCountCarriesIntoHighWord) {
    md5_state_t st;
    md5_init(&st);
    st.count[0] = 0xfffffff8u;   // 2^29 - 1 bytes so far
    const md5_byte_t two[2] = {'x', 'y'};
    md5_append(&st, two, 2);
    EXPECT_EQ(st.count[0], 8u);
    EXPECT_EQ(st.count[1], 1u);
}

TEST(Fhex, WritesTwoCharactersPerByteAndNoTerminator) {
    const unsigned char bin[16] = {0x00, 0x01, 0x0f, 0x10, 0x7f, 0x80, 0xa5, 0x5a,
                                   0xf0, 0xff, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc};
    char txt[34];
    std::memset(txt, 'X', sizeof txt);
    fhex(bin, 16, txt);
    EXPECT_EQ(std::string(txt, 32), "00010f107f80a55af0ff123456789abc");
    EXPECT_EQ(txt[32], 'X');

    std::memset(txt, 'X', sizeof txt);
    fhex(bin, 0, txt);
    EXPECT_EQ(txt[0], 'X');
}

// Exactly 1 MiB is read (the read loop never tests the interrupt flag); one byte more is mapped,
// and the flag is tested after the window.
TEST(Fdmd5, ReadLoopUpToOneMiBMappedAbove) {
    ScratchDir s;
    const struct { size_t size; int r; const char *err; } cases[] = {
        {MiB, 0, ""},
        {MiB + 1, -1, "Canceled.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        std::string data = pseudo_random(c.size, 3);
        s.write("f", data);
        interrupted = 1;
        FdmdResult res = run_fdmd5_on(s.path("f"), -1);
        interrupted = 0;
        EXPECT_EQ(res.r, c.r);
        EXPECT_EQ(res.err, c.err);
        EXPECT_EQ(res.digest, c.r == 0 ? md5_hex(data) : "untouched");
    }
}

TEST(Fdmd5, LengthSelectsThePrefix) {
    ScratchDir s;
    std::string data = pseudo_random(3 * MiB, 11);
    s.write("f", data);
    const struct { off_t l; size_t covered; } cases[] = {
        {-1, 3 * MiB},               // the whole file, size from fstat
        {0, 0},                      // nothing read, the digest of the empty message
        {1, 1},
        {1000, 1000},
        {(off_t)MiB, MiB},
        {(off_t)(MiB + MiB / 2), MiB + MiB / 2},
        {(off_t)(3 * MiB), 3 * MiB},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.l);
        FdmdResult res = run_fdmd5_on(s.path("f"), c.l);
        EXPECT_EQ(res.r, 0);
        EXPECT_EQ(res.err, "");
        EXPECT_EQ(res.digest, md5_hex(data.substr(0, c.covered)));
    }
}

// Asking for more than the file holds: the read loop stops at the end of the file and digests
// what it read; a mapped window past the end is a shrunken file and fails, whether the missing
// bytes lie beyond the last page (a fault) or inside it (zeros, caught by the size check).
TEST(Fdmd5, LengthBeyondTheEnd) {
    ScratchDir s;
    const struct { size_t size; off_t l; int r; const char *err; } cases[] = {
        {1000, (off_t)MiB, 0, ""},
        {1000, (off_t)MiB + 1, -1, "File shrank while calculating digest.\n"},
        {MiB + 100, (off_t)MiB + 200, -1, "File shrank while calculating digest.\n"},
        {MiB + 100, 8 * (off_t)MiB, -1, "File shrank while calculating digest.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.l);
        std::string data = pseudo_random(c.size, 5);
        s.write("f", data);
        FdmdResult res = run_fdmd5_on(s.path("f"), c.l);
        EXPECT_EQ(res.r, c.r);
        EXPECT_EQ(res.err, c.err);
        EXPECT_EQ(res.digest, c.r == 0 ? md5_hex(data) : "untouched");
    }
}

// The file is digested from its start wherever its descriptor stands, read or mapped, and the
// descriptor is left where it stood.
TEST(Fdmd5, ReadsFromTheStartAndLeavesThePositionAlone) {
    ScratchDir s;
    const struct { size_t size; off_t at; } cases[] = {
        {1000, 0}, {1000, 500}, {1000, 1000}, {MiB, 4096}, {MiB + 1, 0}, {MiB + 1, (off_t)MiB},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " at " + std::to_string(c.at));
        std::string data = pseudo_random(c.size, 31);
        s.write("f", data);
        int fd = open(s.path("f").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(lseek(fd, c.at, SEEK_SET), c.at);
        FdmdResult res = run_fdmd5(fd, -1);
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), c.at);
        close(fd);
        EXPECT_EQ(res.r, 0);
        EXPECT_EQ(res.err, "");
        EXPECT_EQ(res.digest, md5_hex(data));
    }
}

// Digesting a file opened before: the description taken when it was opened stands for the
// file before the read, so a change of its modification time since then is a modification made
// while digesting; an unchanged file has the digest fdmd5_noted gives.
TEST(Fdmd5, OpenedTakesTheDescriptionOfTheOpen) {
    ScratchDir s;
    for (size_t size : {size_t{70000}, 2 * MiB + 5}) {
        for (bool touched : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (touched ? " touched" : " untouched"));
            std::string data = pseudo_random(size, 37);
            s.write("f", data);
            int fd = open(s.path("f").c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            struct timespec old_time[2] = {{1000, 0}, {1000, 0}};
            ASSERT_EQ(futimens(fd, old_time), 0);
            struct stat opened;
            ASSERT_EQ(fstat(fd, &opened), 0);
            if (touched) {
                struct timespec new_time[2] = {{2000, 0}, {2000, 0}};
                ASSERT_EQ(futimens(fd, new_time), 0);
            }
            unsigned char md[16];
            std::memset(md, 0xAA, sizeof md);
            std::string note;
            testing::internal::CaptureStderr();
            int r = fdmd5_opened(fd, &opened, md, &note, nullptr);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            close(fd);
            EXPECT_EQ(r, touched ? -1 : 0);
            EXPECT_EQ(note, touched ? "File modified while calculating digest.\n" : "");
            EXPECT_EQ(hex(md), touched ? std::string(32, 'a') : md5_hex(data));
        }
    }
}

// A file larger than one window is digested across the window boundary.
TEST(Fdmd5, SpansWindows) {
    ScratchDir s;
    std::string data = pseudo_random(100 * MiB + 4099, 13);
    s.write("f", data);
    std::string want = md5sum_of(s.path("f"));
    FdmdResult res = run_fdmd5_on(s.path("f"), -1);
    EXPECT_EQ(res.r, 0);
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.digest, want);
}

// The file's modification time changes between the two fstat calls: the reader blocks on a
// pipe until the writer has set a new time and sent the rest.
TEST(Fdmd5, ModifiedWhileReading) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    struct timespec old_time[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(futimens(p[0], old_time), 0);
    ASSERT_EQ(write(p[1], "0123456789", 10), 10);

    std::atomic<bool> returned{false};
    std::thread writer([&] {
        int pending = 1;
        while (!returned && ioctl(p[1], FIONREAD, &pending) == 0 && pending > 0)
            usleep(1000);
        struct timespec new_time[2] = {{2000, 0}, {2000, 0}};
        EXPECT_EQ(futimens(p[1], new_time), 0);
        EXPECT_EQ(write(p[1], "abcdefghij", 10), 10);
    });
    FdmdResult res = run_fdmd5(p[0], 20);
    returned = true;
    writer.join();
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(res.r, -1);
    EXPECT_EQ(res.err, "File modified while calculating digest.\n");
    EXPECT_EQ(res.digest, "untouched");
}

// A descriptor that cannot be mapped (a pipe) falls back to reading. The data is sent while the
// digest runs; this relies on writes leaving a pipe's modification time alone.
TEST(Fdmd5, MappingFailureFallsBackToReading) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    struct timespec fixed[2] = {{1000, 0}, {1000, 0}};
    struct stat st;
    ASSERT_EQ(futimens(p[0], fixed), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    ASSERT_EQ(fstat(p[0], &st), 0);
    if (st.st_mtime != 1000) {
        close(p[0]);
        close(p[1]);
        GTEST_SKIP() << "writes change a pipe's modification time on this system";
    }
    std::string data = "x" + pseudo_random(MiB + 77, 17);
    std::thread writer([&] {
        ssize_t n = 0;
        for (size_t off = 1; off < data.size(); off += (size_t)n)
            if ((n = write(p[1], data.data() + off, data.size() - off)) <= 0)
                break;
        EXPECT_GT(n, 0);
    });
    // Should fdmd5 stop reading early, closing the read end fails the writer instead of
    // leaving it blocked.
    void (*old_pipe)(int) = signal(SIGPIPE, SIG_IGN);
    FdmdResult res = run_fdmd5(p[0], (off_t)data.size());
    close(p[0]);
    writer.join();
    close(p[1]);
    signal(SIGPIPE, old_pipe);
    EXPECT_EQ(res.r, 0);
    EXPECT_EQ(res.err, std::string("mmap() failed: ") + std::strerror(ENODEV) + "\n");
    EXPECT_EQ(res.digest, md5_hex(data));
}

TEST(Fdmd5, ReadErrorAfterMappingFailure) {
    ScratchDir s;
    s.write("f", pseudo_random(2 * MiB, 19));
    int fd = open(s.path("f").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    FdmdResult res = run_fdmd5(fd, -1);
    close(fd);
    EXPECT_EQ(res.r, -1);
    EXPECT_EQ(res.err, std::string("mmap() failed: ") + std::strerror(EACCES) + "\n" +
                           "read(): " + std::strerror(EBADF) + "\n");
    EXPECT_EQ(res.digest, "untouched");
}

TEST(Fdmd5, BadDescriptor) {
    FdmdResult res = run_fdmd5(-1, -1);
    EXPECT_EQ(res.r, -1);
    EXPECT_EQ(res.err, std::string("fstat(): ") + std::strerror(EBADF) + "\n");
    EXPECT_EQ(res.digest, "untouched");
}

TEST(Fmd5, MissingFile) {
    ScratchDir s;
    std::string path = s.path("missing");
    unsigned char md[16];
    std::memset(md, 0xAA, sizeof md);
    testing::internal::CaptureStderr();
    EXPECT_EQ(fmd5(path.c_str(), md), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "open(\"" + path + "\"): " + std::strerror(ENOENT) + "\n");
    for (unsigned char b : md)
        EXPECT_EQ(b, 0xAA);
}

// For a thread that must not print, the digest keeps in its note exactly what fdmd5 prints,
// with the same result and digest, and standard error stays silent.
TEST(Fdmd5, NotedSaysWhatFdmd5Prints) {
    ScratchDir s;
    s.write("small", pseudo_random(70000, 23));
    s.write("large", pseudo_random(2 * MiB + 5, 29));
    const struct {
        const char *name;   // null: a bad descriptor
        int flags;
    } cases[] = {{"small", O_RDONLY}, {"large", O_RDONLY}, {"large", O_WRONLY}, {nullptr, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name ? c.name : "bad descriptor") + " " +
                     std::to_string(c.flags));
        int fd = c.name ? open(s.path(c.name).c_str(), c.flags) : -1;
        FdmdResult printed = run_fdmd5(fd, -1);
        unsigned char md[16];
        std::memset(md, 0xAA, sizeof md);
        std::string note;
        testing::internal::CaptureStderr();
        int r = fdmd5_noted(fd, -1, md, &note, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(r, printed.r);
        EXPECT_EQ(note, printed.err);
        if (r == 0) {
            EXPECT_EQ(hex(md), printed.digest);
        }
        if (fd >= 0)
            close(fd);
    }
}

// Between windows the noted digest gives up, saying nothing, when asked to stop or when the
// run is interrupted; the printing one says "Canceled." for the interrupt.
TEST(Fdmd5, NotedGivesUpBetweenWindows) {
    ScratchDir s;
    int fd = open(s.path("sparse").c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 200 * MiB), 0);   // two windows, never written
    for (bool by_interrupt : {false, true}) {
        SCOPED_TRACE(by_interrupt);
        std::atomic<bool> stop{!by_interrupt};
        interrupted = by_interrupt;
        unsigned char md[16];
        std::string note;
        testing::internal::CaptureStderr();
        int r = fdmd5_noted(fd, -1, md, &note, &stop);
        std::string err = testing::internal::GetCapturedStderr();
        FdmdResult printed = by_interrupt ? run_fdmd5(fd, -1) : FdmdResult{};
        interrupted = 0;
        EXPECT_EQ(r, -2);
        EXPECT_EQ(note, "");
        EXPECT_EQ(err, "");
        if (by_interrupt) {
            EXPECT_EQ(printed.r, -1);
            EXPECT_EQ(printed.err, "Canceled.\n");
        }
    }
    close(fd);
}
