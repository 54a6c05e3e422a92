// util_test.cc — whole transfers, mapped and buffered copies, links and moves, paths and
// directory trees, attached names, questions, the progress line, sizes, counts and table counts.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "cmdline.h"
#include "progress.h"
#include "scratch.h"
#include "signals.h"
#include "util.h"

// ---------------------------------------------------------------------------------------------
// The test binary's own mmap: it forwards to the system call and records every file mapping, so
// the tests can see which sides of a copy were mapped and in which windows, and it can shorten
// a file right after it was mapped to make a copy run into a page past the end of the file.

namespace {

struct map_call {
    int fd;
    size_t len;
    off_t off;
    int prot;
};

map_call map_calls[256];
int map_count;
int shrink_fd = -1;   // truncate this descriptor's file ...
int shrink_at;        // ... right after its SHRINK_AT-th mapping (counted from 1) ...
off_t shrink_len;     // ... to this length

void spy_reset() {
    map_count = 0;
    shrink_fd = -1;
}

std::vector<map_call> maps_of(int fd) {
    std::vector<map_call> v;
    for (int i = 0; i < map_count; i++)
        if (map_calls[i].fd == fd)
            v.push_back(map_calls[i]);
    return v;
}

}  // namespace

extern "C" void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off_t off) noexcept {
    long r = syscall(SYS_mmap, addr, len, prot, flags, fd, off);
    if (r == -1)
        return MAP_FAILED;
    if (fd >= 0 && map_count < 256)
        map_calls[map_count++] = {fd, len, off, prot};
    if (fd >= 0 && fd == shrink_fd && --shrink_at == 0 && ftruncate(fd, shrink_len) != 0)
        std::abort();
    return reinterpret_cast<void *>(r);
}

namespace {

constexpr off_t MiB = 1024 * 1024;
constexpr off_t WINDOW = 20 * MiB;

// Bytes that differ from window to window and page to page, so a misplaced window shows.
std::string pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}

// Offset of the first difference, or -1 when equal (avoids printing megabytes on failure).
long first_difference(const std::string &a, const std::string &b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i])
            return static_cast<long>(i);
    return a.size() == b.size() ? -1 : static_cast<long>(n);
}

std::string read_fd_all(int fd) {
    std::string s;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

off_t offset_of(int fd) {
    return lseek(fd, 0, SEEK_CUR);
}

// Ignores SIGPIPE while alive, so a writer whose reader gave up gets EPIPE instead of dying.
struct IgnoreSigpipe {
    struct sigaction old;
    IgnoreSigpipe() {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &sa, &old);
    }
    ~IgnoreSigpipe() { sigaction(SIGPIPE, &old, nullptr); }
};

// A pipe fed by a thread with DATA; the read end is closed before the thread is joined, so a
// copy that stops early cannot leave the writer blocked.
struct FeedingPipe {
    int fd[2] = {-1, -1};
    std::thread writer;
    IgnoreSigpipe quiet;
    explicit FeedingPipe(const std::string &data) {
        if (pipe(fd) != 0)
            ADD_FAILURE() << "pipe: " << strerror(errno);
        int w = fd[1];
        writer = std::thread([w, data] {
            loop_write(w, data.data(), data.size());
            close(w);
        });
    }
    int read_end() const { return fd[0]; }
    ~FeedingPipe() {
        close(fd[0]);
        writer.join();
    }
};

// A pipe drained by a thread; collected() closes the write end and returns what arrived.
struct DrainingPipe {
    int fd[2] = {-1, -1};
    std::thread reader;
    std::string got;
    DrainingPipe() {
        if (pipe(fd) != 0)
            ADD_FAILURE() << "pipe: " << strerror(errno);
        int r = fd[0];
        reader = std::thread([this, r] { got = read_fd_all(r); });
    }
    int write_end() const { return fd[1]; }
    const std::string &collected() {
        if (fd[1] >= 0) {
            close(fd[1]);
            fd[1] = -1;
            reader.join();
            close(fd[0]);
        }
        return got;
    }
    ~DrainingPipe() { collected(); }
};

// Opens P read-write, created empty when missing.
int open_rw(const std::string &p) {
    return open(p.c_str(), O_RDWR | O_CREAT, 0666);
}

// A pseudo-terminal (raw, or line by line as a user types); the test keeps both ends open and reads the master.
struct Pty {
    int master = -1, slave = -1;
    explicit Pty(bool raw = true) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            ADD_FAILURE() << "posix_openpt: " << strerror(errno);
            return;
        }
        slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        if (slave < 0) {
            ADD_FAILURE() << "open pty slave: " << strerror(errno);
            return;
        }
        if (raw) {
            struct termios t;
            tcgetattr(slave, &t);
            cfmakeraw(&t);
            tcsetattr(slave, TCSANOW, &t);
        }
    }
    ~Pty() {
        close(slave);
        close(master);
    }
    // Everything written to the slave so far.
    std::string drain() const {
        std::string s;
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        char buf[256];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0)
            s.append(buf, static_cast<size_t>(n));
        return s;
    }
};

std::string repeat(char c, size_t n) {
    return std::string(n, c);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// loop_read / loop_write

TEST(LoopTransfer, CollectsPartialPipeTransfersIntoWholeOnes) {
    std::string data = pattern(300000, 1);   // more than a pipe holds: the writes are partial
    FeedingPipe p(data);
    std::string got(data.size() + 10, '\0');
    EXPECT_EQ(loop_read(p.read_end(), got.data(), got.size()),
              static_cast<ssize_t>(data.size()));   // short only because the input ended
    got.resize(data.size());
    EXPECT_EQ(first_difference(got, data), -1);
    EXPECT_EQ(loop_read(p.read_end(), got.data(), 10), 0);   // at end of input
}

TEST(LoopTransfer, ErrorsAndEmptyRequests) {
    char b[4] = {};
    EXPECT_EQ(loop_read(-1, b, sizeof b), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(loop_write(-1, b, sizeof b), -1);
    EXPECT_EQ(errno, EBADF);
    // Nothing requested: no system call at all, so even a bad descriptor gives 0.
    EXPECT_EQ(loop_read(-1, b, 0), 0);
    EXPECT_EQ(loop_write(-1, b, 0), 0);
}

// ---------------------------------------------------------------------------------------------
// copy_fd

TEST(CopyFd, MapsOnlyCopiesAboveSixtyFourKiB) {
    const struct {
        off_t l;
        bool mapped;
    } cases[] = {{1, false}, {65536, false}, {65537, true}, {3 * MiB, true}};
    ScratchDir s;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.l);
        std::string data = pattern(static_cast<size_t>(c.l), 2);
        s.write("src", data);
        unlink(s.path("dst").c_str());
        int sfd = open(s.path("src").c_str(), O_RDONLY), dfd = open_rw(s.path("dst"));
        spy_reset();
        EXPECT_EQ(copy_fd(sfd, dfd, c.l), 0);
        EXPECT_EQ(maps_of(sfd).size(), c.mapped ? 1u : 0u);
        EXPECT_EQ(maps_of(dfd).size(), c.mapped ? 1u : 0u);
        EXPECT_EQ(offset_of(sfd), c.l);
        EXPECT_EQ(offset_of(dfd), c.l);
        close(sfd);
        close(dfd);
        EXPECT_EQ(first_difference(s.read("dst"), data), -1);
    }
}

TEST(CopyFd, FiftyMiBGoInWindowsOfTwentyTwentyAndTen) {
    ScratchDir s;
    std::string data = pattern(static_cast<size_t>(50 * MiB), 3);
    s.write("src", data);
    int sfd = open(s.path("src").c_str(), O_RDONLY), dfd = open_rw(s.path("dst"));
    spy_reset();
    testing::internal::CaptureStderr();
    EXPECT_EQ(copy_fd(sfd, dfd, 50 * MiB), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (int fd : {sfd, dfd}) {
        auto maps = maps_of(fd);
        ASSERT_EQ(maps.size(), 3u);
        const off_t offs[] = {0, WINDOW, 2 * WINDOW};
        const off_t lens[] = {WINDOW, WINDOW, 10 * MiB};
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(maps[i].off, offs[i]);
            EXPECT_EQ(maps[i].len, static_cast<size_t>(lens[i]));
        }
    }
    EXPECT_EQ(maps_of(sfd)[0].prot, PROT_READ);
    EXPECT_EQ(maps_of(dfd)[0].prot, PROT_READ | PROT_WRITE);
    EXPECT_EQ(offset_of(sfd), 50 * MiB);
    EXPECT_EQ(offset_of(dfd), 50 * MiB);
    close(sfd);
    close(dfd);
    EXPECT_EQ(first_difference(s.read("dst"), data), -1);
}

TEST(CopyFd, UnalignedOffsetsCopyTheRightRangeAndAdvanceBothOffsets) {
    const long ps = sysconf(_SC_PAGESIZE);
    const struct {
        off_t sfo, dfo, l, dst_extra;   // dst_extra: bytes already in the destination past dfo+l
    } cases[] = {
        {100, 7, 65536, 0},                  // buffered, both offsets off
        {1, 4095, 65537, 0},                 // mapped, a byte into the first page
        {4097, 3, 300000, 5000},             // destination longer than the copy: kept
        {12345, 6789, WINDOW + 5000, 123},   // the second window starts unaligned too
    };
    ScratchDir s;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.sfo << " " << c.dfo << " " << c.l);
        std::string src = pattern(static_cast<size_t>(c.sfo + c.l + 99), 4);
        std::string dst = pattern(static_cast<size_t>(c.dfo + c.l + c.dst_extra), 5);
        s.write("src", src);
        s.write("dst", dst.substr(0, static_cast<size_t>(c.dfo)) +
                           (c.dst_extra ? dst.substr(static_cast<size_t>(c.dfo)) : ""));
        int sfd = open(s.path("src").c_str(), O_RDONLY), dfd = open_rw(s.path("dst"));
        ASSERT_EQ(lseek(sfd, c.sfo, SEEK_SET), c.sfo);
        ASSERT_EQ(lseek(dfd, c.dfo, SEEK_SET), c.dfo);
        spy_reset();
        EXPECT_EQ(copy_fd(sfd, dfd, c.l), 0);
        EXPECT_EQ(offset_of(sfd), c.sfo + c.l);
        EXPECT_EQ(offset_of(dfd), c.dfo + c.l);
        if (c.l <= 65536) {
            EXPECT_EQ(map_count, 0);
        } else {
            auto sm = maps_of(sfd), dm = maps_of(dfd);
            ASSERT_FALSE(sm.empty());
            ASSERT_FALSE(dm.empty());
            EXPECT_EQ(sm[0].off, c.sfo / ps * ps);
            EXPECT_EQ(dm[0].off, c.dfo / ps * ps);
            EXPECT_EQ(sm[0].len, static_cast<size_t>(c.sfo % ps + std::min(c.l, WINDOW)));
        }
        close(sfd);
        close(dfd);
        std::string expect = dst.substr(0, static_cast<size_t>(c.dfo)) +
                             src.substr(static_cast<size_t>(c.sfo), static_cast<size_t>(c.l)) +
                             dst.substr(static_cast<size_t>(c.dfo + c.l),
                                        static_cast<size_t>(c.dst_extra));
        EXPECT_EQ(first_difference(s.read("dst"), expect), -1);
    }
}

TEST(CopyFd, FromPipeMapsOnlyTheDestination) {
    ScratchDir s;
    const off_t l = 200000;
    std::string data = pattern(static_cast<size_t>(l) + 50, 6);   // the pipe holds more than l
    FeedingPipe p(data);
    s.write("dst", "0123456789");
    int dfd = open_rw(s.path("dst"));
    ASSERT_EQ(lseek(dfd, 10, SEEK_SET), 10);
    spy_reset();
    EXPECT_EQ(copy_fd(p.read_end(), dfd, l), 0);
    EXPECT_EQ(maps_of(p.read_end()).size(), 0u);
    EXPECT_EQ(maps_of(dfd).size(), 1u);
    EXPECT_EQ(offset_of(dfd), 10 + l);
    close(dfd);
    EXPECT_EQ(first_difference(s.read("dst"), "0123456789" + data.substr(0, l)), -1);
    // The pipe was read exactly as far as asked.
    char rest[50];
    EXPECT_EQ(loop_read(p.read_end(), rest, sizeof rest), 50);
    EXPECT_EQ(std::string(rest, 50), data.substr(l));
}

TEST(CopyFd, ToPipeMapsOnlyTheSourceAndAdvancesIt) {
    ScratchDir s;
    const off_t l = 200000;
    std::string data = pattern(static_cast<size_t>(l) + 5, 7);
    s.write("src", data);
    int sfd = open(s.path("src").c_str(), O_RDONLY);
    ASSERT_EQ(lseek(sfd, 5, SEEK_SET), 5);
    DrainingPipe p;
    spy_reset();
    EXPECT_EQ(copy_fd(sfd, p.write_end(), l), 0);
    EXPECT_EQ(maps_of(sfd).size(), 1u);
    EXPECT_EQ(offset_of(sfd), 5 + l);
    close(sfd);
    EXPECT_EQ(first_difference(p.collected(), data.substr(5)), -1);
}

TEST(CopyFd, PipeToPipeGoesThroughTheBuffer) {
    std::string data = pattern(300001, 8);
    FeedingPipe in(data);
    DrainingPipe out;
    EXPECT_EQ(copy_fd(in.read_end(), out.write_end(), static_cast<off_t>(data.size())), 0);
    EXPECT_EQ(first_difference(out.collected(), data), -1);
}

TEST(CopyFd, ZeroBytesTouchNothing) {
    ScratchDir s;
    s.write("src", "abc");
    int sfd = open(s.path("src").c_str(), O_RDONLY), dfd = open_rw(s.path("dst"));
    EXPECT_EQ(copy_fd(sfd, dfd, 0), 0);
    EXPECT_EQ(offset_of(sfd), 0);
    EXPECT_EQ(filesize(dfd), 0);
    close(sfd);
    close(dfd);
}

TEST(CopyFd, SourceShorterThanRequested) {
    const struct {
        off_t size, sfo, l;
        bool from_pipe;
        const char *err;
    } cases[] = {
        {1000, 0, 65536, false, "Short read\n"},   // no mapping below the threshold
        {1000, 0, 65537, false, "File too short\n"},
        {100000, 50000, 65537, false, "File too short\n"},   // too short behind the offset
        {100000, 0, 100001, false, "File too short\n"},
        {100000, 0, 100001, true, "Short read\n"},   // a pipe cannot be measured first
    };
    ScratchDir s;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " " << c.sfo << " " << c.l << " "
                                        << c.from_pipe);
        std::string data = pattern(static_cast<size_t>(c.size), 9);
        s.write("src", data);
        unlink(s.path("dst").c_str());
        int dfd = open_rw(s.path("dst"));
        testing::internal::CaptureStderr();
        if (c.from_pipe) {
            FeedingPipe p(data);
            EXPECT_EQ(copy_fd(p.read_end(), dfd, c.l), -1);
        } else {
            int sfd = open(s.path("src").c_str(), O_RDONLY);
            lseek(sfd, c.sfo, SEEK_SET);
            EXPECT_EQ(copy_fd(sfd, dfd, c.l), -1);
            close(sfd);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        if (std::string(c.err) == "File too short\n") {
            EXPECT_EQ(filesize(dfd), 0);   // refused before the destination was touched
        }
        close(dfd);
    }
}

TEST(CopyFd, FileThatShrinksUnderItsMappingFailsWithAMessage) {
    enum side { SOURCE, DESTINATION };
    const struct {
        off_t l;
        side shrinking;
        int at_mapping;
        off_t to;
    } cases[] = {
        {MiB, SOURCE, 1, 100000},              // right after the only window was mapped
        {50 * MiB, SOURCE, 2, 30 * MiB},       // in the middle of the second window
        {MiB, DESTINATION, 1, 0},              // the destination loses its pages
    };
    ScratchDir s;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.l << " " << c.shrinking << " " << c.at_mapping);
        s.write("src", pattern(static_cast<size_t>(c.l), 10));
        unlink(s.path("dst").c_str());
        int sfd = open(s.path("src").c_str(), O_RDWR), dfd = open_rw(s.path("dst"));
        spy_reset();
        shrink_fd = c.shrinking == SOURCE ? sfd : dfd;
        shrink_at = c.at_mapping;
        shrink_len = c.to;
        testing::internal::CaptureStderr();
        EXPECT_EQ(copy_fd(sfd, dfd, c.l), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "File shrank while being copied\n");
        spy_reset();
        close(sfd);
        close(dfd);
    }
}

TEST(CopyFd, ShrunkSourceMappingIntoPipeIsAWriteError) {
    ScratchDir s;
    s.write("src", pattern(static_cast<size_t>(MiB), 11));
    int sfd = open(s.path("src").c_str(), O_RDWR);
    DrainingPipe p;
    IgnoreSigpipe quiet;
    spy_reset();
    shrink_fd = sfd;
    shrink_at = 1;
    shrink_len = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(copy_fd(sfd, p.write_end(), MiB), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("write(): ") + strerror(EFAULT) + "\n");
    spy_reset();
    close(sfd);
    EXPECT_EQ(p.collected(), "");
}

TEST(CopyFd, ShrunkDestinationMappingFromPipeIsAReadError) {
    ScratchDir s;
    FeedingPipe p(pattern(static_cast<size_t>(MiB), 12));
    int dfd = open_rw(s.path("dst"));
    spy_reset();
    shrink_fd = dfd;
    shrink_at = 1;
    shrink_len = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(copy_fd(p.read_end(), dfd, MiB), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("read(): ") + strerror(EFAULT) + "\n");
    spy_reset();
    close(dfd);
}

// ---------------------------------------------------------------------------------------------
// copy_range

// Between two files the kernel copies, with no mapping; where one side is a pipe the copy falls
// back to copy_fd and maps the side that is a file. Either way the right range arrives and both
// file offsets end advanced by the length.
TEST(CopyRange, CopiesInTheKernelBetweenFilesElseFallsBack) {
    enum side { FILE_SIDE, PIPE_SIDE };
    const struct {
        side from, to;
        off_t sfo, dfo, l;
        size_t maps;
    } cases[] = {
        {FILE_SIDE, FILE_SIDE, 0, 0, 1, 0},
        {FILE_SIDE, FILE_SIDE, 4097, 3, 3 * MiB + 5, 0},
        {FILE_SIDE, PIPE_SIDE, 11, 0, 200000, 1},
        {PIPE_SIDE, FILE_SIDE, 0, 10, 200000, 1},
    };
    ScratchDir s;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << c.to << " " << c.sfo << " " << c.l);
        std::string data = pattern(static_cast<size_t>(c.sfo + c.l + 7), 13);
        std::string head(static_cast<size_t>(c.dfo), 'h');
        s.write("src", data);
        s.write("dst", head);
        int sfd = open(s.path("src").c_str(), O_RDONLY), dfd = open_rw(s.path("dst"));
        ASSERT_EQ(lseek(sfd, c.sfo, SEEK_SET), c.sfo);
        ASSERT_EQ(lseek(dfd, c.dfo, SEEK_SET), c.dfo);
        std::string got;
        spy_reset();
        if (c.from == PIPE_SIDE) {
            FeedingPipe p(data);
            EXPECT_EQ(copy_range(p.read_end(), dfd, c.l), 0);
        } else if (c.to == PIPE_SIDE) {
            DrainingPipe p;
            EXPECT_EQ(copy_range(sfd, p.write_end(), c.l), 0);
            got = p.collected();
        } else {
            EXPECT_EQ(copy_range(sfd, dfd, c.l), 0);
        }
        EXPECT_EQ(static_cast<size_t>(map_count), c.maps);
        if (c.from == FILE_SIDE) {
            EXPECT_EQ(offset_of(sfd), c.sfo + c.l);
        }
        if (c.to == FILE_SIDE) {
            EXPECT_EQ(offset_of(dfd), c.dfo + c.l);
            got = s.read("dst").substr(head.size());
            EXPECT_EQ(s.read("dst").substr(0, head.size()), head);
        }
        EXPECT_EQ(first_difference(got, data.substr(static_cast<size_t>(c.sfo),
                                                    static_cast<size_t>(c.l))), -1);
        close(sfd);
        close(dfd);
    }
}

TEST(CopyRange, SourceShorterThanRequestedIsAShortRead) {
    ScratchDir s;
    s.write("src", pattern(1000, 14));
    int sfd = open(s.path("src").c_str(), O_RDONLY), dfd = open_rw(s.path("dst"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(copy_range(sfd, dfd, 1001), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Short read\n");
    close(sfd);
    close(dfd);
}

// ---------------------------------------------------------------------------------------------
// guard_mapped_access

namespace {

struct touch {
    const volatile char *p;
    size_t n;
    long sum;
};

void touch_bytes(void *ctx) {
    touch *t = static_cast<touch *>(ctx);
    for (size_t i = 0; i < t->n; i += 512)
        t->sum += t->p[i];
}

void custom_sigbus(int) {}

}  // namespace

TEST(GuardMappedAccess, FaultPastTheEndIsAFailureAndTheHandlerIsRestored) {
    ScratchDir s;
    const long ps = sysconf(_SC_PAGESIZE);
    s.write("f", "x");   // one byte: the second page of a two-page mapping is past the end
    int fd = open(s.path("f").c_str(), O_RDONLY);
    void *m = mmap(nullptr, static_cast<size_t>(2 * ps), PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(m, MAP_FAILED);

    struct sigaction mine, before, after;
    std::memset(&mine, 0, sizeof mine);
    mine.sa_handler = custom_sigbus;
    sigaction(SIGBUS, &mine, &before);

    touch inside = {static_cast<const char *>(m), static_cast<size_t>(ps), 0};
    EXPECT_EQ(guard_mapped_access(touch_bytes, &inside), 0);
    EXPECT_EQ(inside.sum, 'x');
    touch beyond = {static_cast<const char *>(m), static_cast<size_t>(2 * ps), 0};
    EXPECT_EQ(guard_mapped_access(touch_bytes, &beyond), -1);
    // Still usable after a fault, and the handler in place before is back afterwards.
    EXPECT_EQ(guard_mapped_access(touch_bytes, &inside), 0);
    sigaction(SIGBUS, nullptr, &after);
    EXPECT_EQ(after.sa_handler, custom_sigbus);

    sigaction(SIGBUS, &before, nullptr);
    munmap(m, static_cast<size_t>(2 * ps));
    close(fd);
}

// ---------------------------------------------------------------------------------------------
// copy_file, copy_or_link_file, move_file

// ---------------------------------------------------------------------------------------------
// Paths

TEST(NormalizePath, Cases) {
    const struct {
        const char *in, *out;
    } cases[] = {
        {"//a//b/./c", "/a/b/c"}, {"./x", "x"},       {"a//", "a/"},
        {"///", "/"},             {"./", ""},         {"a/.", "a/."},
        {"../a/../b", "../a/../b"}, {"", ""},         {"/", "/"},
        {".", "."},               {"a/./././b", "a/b"}, {"/./a/", "/a/"},
        {".//x//", "x/"},         {"/..//a", "/../a"}, {"a/b", "a/b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        std::string s = c.in;
        EXPECT_STREQ(normalize_path(s.data()), c.out);
    }
}

TEST(JoinPath, FitsUpToTwoHundredFiftyNineCharacters) {
    const struct {
        size_t dir_len, name_len;
        bool fits;
    } cases[] = {{1, 257, true}, {200, 58, true}, {200, 59, false}, {1, 258, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.dir_len << "+" << c.name_len);
        std::string dir = repeat('d', c.dir_len), name = repeat('n', c.name_len);
        char buf[KOLV_PATH_MAX];
        std::memset(buf, 'X', sizeof buf);
        testing::internal::CaptureStderr();
        EXPECT_EQ(join_path(buf, sizeof buf, dir.c_str(), name.c_str()), c.fits);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.fits) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(std::string(buf), dir + "/" + name);
        } else {
            EXPECT_EQ(err, "Path too long: " + dir + "/" + name + "\n");
            EXPECT_STREQ(buf, "");   // no shortened name left behind
        }
    }
}

TEST(CopyPath, FitsUpToTwoHundredFiftyNineCharacters) {
    for (size_t len : {0, 1, 259, 260, 400}) {
        SCOPED_TRACE(len);
        std::string src = repeat('p', len);
        char buf[KOLV_PATH_MAX];
        testing::internal::CaptureStderr();
        bool ok = copy_path(buf, sizeof buf, src.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, len <= 259);
        EXPECT_EQ(err, ok ? "" : "Path too long: " + src + "\n");
        EXPECT_EQ(std::string(buf), ok ? src : "");
    }
}

TEST(FileQueries, DirectoriesAndSizes) {
    ScratchDir s;
    s.write("f", "12345");
    s.mkdir("d");
    ASSERT_EQ(symlink(s.path("d").c_str(), s.path("ld").c_str()), 0);
    ASSERT_EQ(symlink(s.path("f").c_str(), s.path("lf").c_str()), 0);
    const struct {
        const char *name;
        int dir;
    } cases[] = {{"f", 0}, {"d", 1}, {"ld", 1}, {"lf", 0}, {"missing", -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isdirectory(s.path(c.name).c_str()), c.dir);
    }
    int fd = open(s.path("f").c_str(), O_RDONLY);
    EXPECT_EQ(filesize(fd), 5);
    close(fd);
    EXPECT_EQ(filesize(-1), -1);
}

TEST(ExpandFile, GrowsButNeverShrinks) {
    ScratchDir s;
    s.write("f", "abcdef");
    int fd = open(s.path("f").c_str(), O_RDWR);
    testing::internal::CaptureStderr();
    EXPECT_EQ(expand_file(fd, 3), 0);
    EXPECT_EQ(filesize(fd), 6);
    EXPECT_EQ(expand_file(fd, 6), 0);
    EXPECT_EQ(expand_file(fd, 10000), 0);
    EXPECT_EQ(filesize(fd), 10000);
    EXPECT_EQ(expand_file(-1, 10), -1);   // size unknown: said so
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("fstat(): ") + strerror(EBADF) + "\n");
    close(fd);
    EXPECT_EQ(s.read("f").substr(0, 7), std::string("abcdef") + '\0');

    int ro = open(s.path("f").c_str(), O_RDONLY);
    testing::internal::CaptureStderr();
    EXPECT_EQ(expand_file(ro, 20000), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("ftruncate(): ") + strerror(EINVAL) + "\n");
    close(ro);
}

TEST(SetTmpDir, ReplacesTmpdir) {
    ScratchDir s;   // puts TMPDIR back afterwards
    set_tmp_dir("/some/where");
    EXPECT_STREQ(getenv("TMPDIR"), "/some/where");
    set_tmp_dir("/else");
    EXPECT_STREQ(getenv("TMPDIR"), "/else");
}

// ---------------------------------------------------------------------------------------------
// question

TEST(Question, AnswersDefaultsCaseRetriesAndEndOfInput) {
    const std::string p = "\rDelete x? [Y|n] ";   // the prompt for "yn"
    const std::string closed = "no answer: standard input is closed\n";
    const struct {
        const char *replies, *in;
        int result;
        std::string err;
    } cases[] = {
        {"yn", "\n", 'y', p + "\r"},                     // empty answer: the default
        {"yn", "\r\n", 'y', p + "\r"},
        {"yn", "n\n", 'n', p + "\r"},
        {"yn", "N\n", 'n', p + "\r"},                    // case does not matter
        {"yn", "yes\n", 'y', p + "\r"},                  // only the first character counts
        {"yn", "n", 'n', p + "\r"},                      // last line without a newline
        {"yn", "x\n \nq\nn\n", 'n', p + p + p + p + "\r"},   // no reply: asked again
        {"yn", "", 0, p + closed + "\r"},                // end of input at once
        {"yn", "x\n", 0, p + p + closed + "\r"},         // end of input after a retry
        {"ny", "\n", 'n', "\rDelete x? [N|y] \r"},
        {"ny", "Y\n", 'y', "\rDelete x? [N|y] \r"},
        {"Ny", "n\n", 'N', "\rDelete x? [N|y] \r"},      // the reply as written
        {"yN", "\n", 'y', p + "\r"},
        {"yN", "n\n", 'N', p + "\r"},
        {"abc", "C\n", 'c', "\rDelete x? [A|b|c] \r"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.replies << " <" << c.in << ">");
        RunResult r = run_child([&] { return question("Delete x?", c.replies); }, c.in);
        EXPECT_EQ(r.status, c.result);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST(Question, RestOfAnOverlongLineIsNotTakenForTheNextAnswer) {
    // 300 characters, the 256th of them a valid reply; then a real answer on the next line.
    std::string line = repeat('x', 255) + "y" + repeat('x', 44) + "\n";
    RunResult r = run_child([] { return question("Q?", "yn"); }, line + "n\n");
    EXPECT_EQ(r.status, 'n');
    EXPECT_EQ(r.err, "\rQ? [Y|n] \rQ? [Y|n] \r");
}

TEST(Question, ReadErrorIsNamed) {
    RunResult r = run_child([] {
        int dir = open(".", O_RDONLY | O_DIRECTORY);   // read(2) on it fails with EISDIR
        if (dir < 0 || dup2(dir, 0) != 0)
            return 99;
        return question("Q?", "yn");
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, std::string("\rQ? [Y|n] no answer: cannot read standard input: ") +
                         strerror(EISDIR) + "\n\r");
}

TEST(Question, InterruptCancels) {
    RunResult r = run_child([] {
        interrupted = 1;
        return question("Q?", "yn");
    }, "y\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Canceled.\n\r");
}

// A dry run reads no answer, not even one waiting on standard input: it says what it would ask
// and takes the default, as written.
TEST(Question, DryRunTakesTheDefaultUnasked) {
    const struct {
        const char *replies;
        int result;
        std::string err;
    } cases[] = {
        {"yn", 'y', "Would ask: Delete x? [Y|n] (dry run: taking the default, y)\n"},
        {"ny", 'n', "Would ask: Delete x? [N|y] (dry run: taking the default, n)\n"},
        {"Ny", 'N', "Would ask: Delete x? [N|y] (dry run: taking the default, n)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.replies);
        RunResult r = run_child([&] {
            args.dry_run_flag = 1;
            int q = question("Delete x?", c.replies);
            return getchar() == 'n' ? q : 99;   // the answer is still there
        }, "n\n");
        EXPECT_EQ(r.status, c.result);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST(Question, PrefersTheTerminalToStandardInput) {
    Pty t(false);
    ASSERT_EQ(loop_write(t.master, "n\r", 2), 2);   // typed on the terminal
    RunResult r = run_child([&] {
        if (ioctl(t.slave, TIOCSCTTY, 0) != 0)   // the terminal of this new session
            return 99;
        return question("Q?", "yn");
    }, "y\n");
    EXPECT_EQ(r.status, 'n');
    EXPECT_EQ(r.err, "\rQ? [Y|n] \r");
}

// ---------------------------------------------------------------------------------------------
// show_name

// Each case in a child, which writes the name as shown with standard error on a pipe, a NUL,
// and the name as shown with standard error on a terminal.
TEST(ShowName, EscapesControlCharactersOnlyOnATerminal) {
    std::string many_escapes;
    for (int i = 0; i < 260; i++)
        many_escapes += "\\001";
    const struct {
        std::string name, on_terminal;
    } cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"", ""},
        {"a\nb", "a\\nb"},
        {"\033[2Jgone", "\\033[2Jgone"},
        {"\a\b\f\n\r\t\v", "\\a\\b\\f\\n\\r\\t\\v"},
        {"back\\slash", "back\\\\slash"},
        {"\x01\x1f\x7f", "\\001\\037\\177"},
        {"caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"},   // bytes above 0x7f stay
        {std::string(300, '\x01'), many_escapes + "..."},     // cut where the room ends
        {std::string(1100, 'x'), std::string(1100, 'x')},     // nothing to escape: not cut
    };
    Pty t;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name.substr(0, 40)));
        RunResult r = run_child([&] {
            const char *piped = show_name(c.name.c_str());
            if (piped != c.name.c_str())
                return 1;
            fwrite(piped, 1, strlen(piped) + 1, stdout);
            dup2(t.slave, 2);
            fputs(show_name(c.name.c_str()), stdout);
            return 0;
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.name + '\0' + c.on_terminal);
    }
}

// ---------------------------------------------------------------------------------------------
// The progress line (each case in a child, so that it starts from the line's first state)

TEST(ProgressLine, DrawnAtMostTenTimesASecondAndClearedBeforeAMessageAndAtTheEnd) {
    Pty t;
    RunResult r = run_child([&] {
        args.progress_flag = 1;
        dup2(t.slave, 2);
        progress_begin("files examined");
        progress_count(1234);   // the first count draws the line
        progress_count();       // too soon for another
        fprintf(stderr, "a message\n");
        progress_count();       // still too soon: the line stays away
        usleep(150000);
        progress_count();
        progress_end();
        progress_end();         // nothing left to clear
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(t.drain(), "\r1,234 files examined\033[K\r\033[Ka message\n"
                         "\r1,237 files examined\033[K\r\033[K");
}

TEST(ProgressLine, ShowsBytesRateAndTimeLeftAndFitsTheTerminal) {
    const struct {
        unsigned short columns;
        const char *pattern;
    } cases[] = {
        {120, "\r0 files examined, 3\\.0 MB digested at [0-9]+\\.[0-9] [KMGT]B/s, "
              "about [0-9]+:[0-5][0-9] left\033\\[K\r\033\\[K"},
        {20, "\r0 files examined, 3\033\\[K\r\033\\[K"},   // cut to 19 columns
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.columns);
        Pty t;
        struct winsize ws = {};
        ws.ws_col = c.columns;
        ws.ws_row = 24;
        ioctl(t.slave, TIOCSWINSZ, &ws);
        RunResult r = run_child([&] {
            args.progress_flag = 1;
            dup2(t.slave, 2);
            progress_begin("files examined", 10);
            usleep(20000);   // some time passes: the rate is finite
            progress_digested(3 << 20, 1);   // one file of the ten done, the line drawn
            progress_end();
            return 0;
        });
        EXPECT_EQ(r.status, 0);
        std::string shown = t.drain();
        EXPECT_TRUE(std::regex_match(shown, std::regex(c.pattern))) << shown;
    }
}

TEST(ProgressLine, SilentWhenStandardErrorIsNoTerminal) {
    Pty t;
    RunResult r = run_child([&] {
        args.progress_flag = 1;
        progress_begin("files examined");
        progress_count();
        progress_end();
        dup2(t.slave, 2);   // the first answer holds for the rest of the run
        progress_begin("files examined");
        progress_count();
        fprintf(stderr, "message\n");
        progress_end();
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(t.drain(), "message\n");
}

TEST(ProgressLine, WithoutProgressOptionTheTerminalIsNotEvenExamined) {
    Pty t;
    RunResult r = run_child([&] {
        args.progress_flag = 0;
        progress_begin("files examined");   // standard error is a pipe now; had it been
        progress_count();                   // examined, the line would stay off below
        progress_end();
        dup2(t.slave, 2);
        progress_begin("files examined");
        progress_count();
        args.progress_flag = 1;
        progress_begin("names compared");
        progress_count(7);
        progress_end();
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(t.drain(), "\r7 names compared\033[K\r\033[K");
}

TEST(ProgressLine, OnlyTheThreadThatBeganTheStepDraws) {
    Pty t;
    RunResult r = run_child([&] {
        args.progress_flag = 1;
        dup2(t.slave, 2);
        progress_begin("files examined");
        std::thread other([] {
            progress_digested(1 << 20, 1);   // counted, not drawn
        });
        other.join();
        progress_count();
        progress_end();
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    std::string shown = t.drain();
    EXPECT_TRUE(std::regex_match(
        shown, std::regex("\r1 files examined, 1\\.0 MB digested at [^\r]*\033\\[K\r\033\\[K")))
        << shown;
}

// ---------------------------------------------------------------------------------------------
// snprint_off

TEST(SnprintOff, PlainAndHumanReadable) {
    const struct {
        int human;
        off_t off;
        const char *text;
    } cases[] = {
        {0, 0, "0"},
        {0, 1023, "1023"},
        {0, 1024, "1024"},
        {0, 1048576, "1048576"},
        {0, 3221225472LL, "3221225472"},
        {0, INT64_MAX, "9223372036854775807"},
        {0, -1, "18446744073709551615"},   // taken as unsigned
        {1, 0, "0"},
        {1, 1023, "1023"},
        {1, 1024, "1.0 KB"},
        {1, 1536, "1.5 KB"},
        {1, 1048575, "1024.0 KB"},
        {1, 1048576, "1.0 MB"},
        {1, 1073741823, "1024.0 MB"},
        {1, 1073741824, "1.0 GB"},
        {1, 3221225472LL, "3.0 GB"},
        {1, 1LL << 50, "1048576.0 GB"},   // no unit beyond GB
        {1, -5, "18446744073709551611"},
    };
    ScratchDir s;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.human << " " << c.off);
        args.human_readable_flag = c.human;
        char buf[64];
        EXPECT_EQ(snprint_off(buf, sizeof buf, c.off), buf);
        EXPECT_STREQ(buf, c.text);
    }
}

TEST(SnprintOff, TruncatesToTheBuffer) {
    ScratchDir s;
    char buf[4];
    EXPECT_STREQ(snprint_off(buf, sizeof buf, 123456), "123");
    args.human_readable_flag = 1;
    EXPECT_STREQ(snprint_off(buf, sizeof buf, 1536), "1.5");
}

TEST(SnprintCount, GroupsDigitsByThousandsWithinTheBuffer) {
    const struct {
        uint64_t n;
        size_t size;
        const char *text;
    } cases[] = {
        {0, 32, "0"},
        {999, 32, "999"},
        {1000, 32, "1,000"},
        {123456, 32, "123,456"},
        {1234567, 32, "1,234,567"},
        {UINT64_MAX, 32, "18,446,744,073,709,551,615"},
        {1234567, 4, "1,2"},   // cut to the buffer
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.n);
        char buf[32];
        EXPECT_EQ(snprint_count(buf, c.size, c.n), buf);
        EXPECT_STREQ(buf, c.text);
    }
}

// ---------------------------------------------------------------------------------------------
// statistics

namespace {

// Counts the records of an in-memory table of TYPE filled by FILL, in a child so that standard
// output and error can be compared.
RunResult table_statistics(DBTYPE type, u_int32_t flags, const std::function<void(DB *)> &fill) {
    return run_child([&] {
        DB *db;
        if (db_create(&db, nullptr, 0) != 0)
            return 99;
        if (flags)
            db->set_flags(db, flags);
        if (db->open(db, nullptr, nullptr, nullptr, type, DB_CREATE, 0) != 0)
            return 98;
        fill(db);
        statistics(db);
        db->close(db, 0);
        return 0;
    });
}

void put(DB *db, const std::string &k, const std::string &v, u_int32_t flags = 0) {
    DBT key, data;
    std::memset(&key, 0, sizeof key);
    std::memset(&data, 0, sizeof data);
    key.data = const_cast<char *>(k.data());
    key.size = static_cast<u_int32_t>(k.size());
    data.data = const_cast<char *>(v.data());
    data.size = static_cast<u_int32_t>(v.size());
    db->put(db, nullptr, &key, &data, flags);
}

}  // namespace

TEST(Statistics, CountsEveryPairIncludingDuplicates) {
    RunResult b = table_statistics(DB_BTREE, DB_DUPSORT, [](DB *db) {
        put(db, "k1", "a");
        put(db, "k1", "b");
        put(db, "k2", "c");
    });
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(b.out, "Database contains 3 records\n");
    EXPECT_EQ(b.err, "");

    RunResult r = table_statistics(DB_RECNO, 0, [](DB *db) {
        DBT key, data;
        db_recno_t n = 0;
        for (const char *v : {"x", "y"}) {
            std::memset(&key, 0, sizeof key);
            std::memset(&data, 0, sizeof data);
            key.data = &n;
            key.ulen = sizeof n;
            key.flags = DB_DBT_USERMEM;
            data.data = const_cast<char *>(v);
            data.size = 1;
            db->put(db, nullptr, &key, &data, DB_APPEND);
        }
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Database contains 2 records\n");

    RunResult e = table_statistics(DB_BTREE, 0, [](DB *) {});
    EXPECT_EQ(e.out, "Database contains 0 records\n");
}

TEST(Statistics, FailureIsReportedThroughTheTable) {
    RunResult r = run_child([] {
        DB *db;
        if (db_create(&db, nullptr, 0) != 0)
            return 99;
        statistics(db);   // never opened: the library refuses
        db->close(db, 0);
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    const std::string tail = std::string("DB->stat: ") + db_strerror(EINVAL) + "\n";
    ASSERT_GE(r.err.size(), tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
}
