// fuzz_support.cc — the working directory, silencing and leftover checks of the fuzz targets.
#include "fuzz_support.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "cmdline.h"
#include "signals.h"

namespace fuzz {

namespace {

std::string root;
std::string input;
int report_fd = 2;       // the original standard error
std::set<int> fds_at_start;   // open when the current run began
timer_t budget_timer;         // interrupts a run that goes on too long

// The open descriptors, by number, without the directory stream's own one.
std::set<int> open_fds() {
    std::set<int> fds;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                fds.insert(std::atoi(e->d_name));
        fds.erase(dirfd(d));
        closedir(d);
    }
    return fds;
}

std::string fd_target(int fd) {
    char target[512];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
    return len > 0 ? std::string(target, static_cast<size_t>(len)) : std::string("?");
}

// Names in DIR, or an empty text when it holds nothing.
std::string listing(const std::string &dir) {
    std::string names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names += std::string(" ") + e->d_name;
        closedir(d);
    }
    return names;
}

void remove_root() {
    if (root.empty())
        return;
    std::string cmd = "rm -rf '" + root + "'";
    if (std::system(cmd.c_str()) != 0)
        dprintf(report_fd, "cannot remove %s\n", root.c_str());
}

}  // namespace

void fail(const char *message) {
    dprintf(report_fd, "fuzz check failed: %s\n", message);
    std::abort();
}

void init() {
    const char *base = std::getenv("KOLV_FUZZ_TMP");
    std::string tmpl = std::string(base ? base : "/tmp") + "/kolv-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        fail("mkdtemp");
    root = tmpl;
    std::atexit(remove_root);
    if (mkdir(path("tmp").c_str(), 0777) != 0)
        fail("mkdir tmp");
    setenv("TMPDIR", path("tmp").c_str(), 1);

    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd < 0 || dup2(null_fd, 1) < 0)
        fail("/dev/null");
    close(null_fd);
    if (!std::getenv("KOLV_FUZZ_VERBOSE")) {
        // Only the stdio stream the program writes to is replaced: descriptor 2 stays, and
        // sanitizer and fuzzer reports write there directly.
        FILE *quiet = std::fopen("/dev/null", "w");
        if (!quiet)
            fail("/dev/null");
        stderr = quiet;
    }
    input = path("input");
    reset_args();

    // The fuzzer's own timers use SIGALRM; the budget uses a signal of its own, handled by the
    // program's interrupt handler just as Ctrl-C would be.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    struct sigevent ev;
    std::memset(&ev, 0, sizeof ev);
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGRTMIN;
    if (sigaction(SIGRTMIN, &sa, nullptr) != 0 ||
        timer_create(CLOCK_MONOTONIC, &ev, &budget_timer) != 0)
        fail("cannot set up the run budget");
}

void reset_args() {
    std::memset(&args, 0, sizeof args);
    args.cleanup_level_arg = 1;
    args.remember_arg = 180;
    interrupted = 0;
}

std::string path(const char *name) {
    return root + "/" + name;
}

const std::string &write_input(const uint8_t *data, size_t size) {
    int fd = open(input.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0)
        fail("cannot create the input file");
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            fail("cannot write the input file");
        done += static_cast<size_t>(n);
    }
    close(fd);
    // Taken here rather than at start-up: between runs the fuzzer itself may open descriptors
    // (a symbolizer's pipes, say).
    fds_at_start = open_fds();
    struct itimerspec budget;
    std::memset(&budget, 0, sizeof budget);
    budget.it_value.tv_sec = RUN_BUDGET_MS / 1000;
    budget.it_value.tv_nsec = (RUN_BUDGET_MS % 1000) * 1000000L;
    if (timer_settime(budget_timer, 0, &budget, nullptr) != 0)
        fail("cannot start the run budget");
    return input;
}

void end_run() {
    struct itimerspec off;
    std::memset(&off, 0, sizeof off);
    timer_settime(budget_timer, 0, &off, nullptr);
    std::string left = listing(path("tmp"));
    if (!left.empty()) {
        dprintf(report_fd, "left in TMPDIR:%s\n", left.c_str());
        fail("temporary files left behind");
    }
    for (int fd : open_fds())
        if (!fds_at_start.count(fd)) {
            dprintf(report_fd, "descriptor %d -> %s\n", fd, fd_target(fd).c_str());
            fail("descriptor left open");
        }
    // Only the run's own files may lie beside TMPDIR; anything else (a save's temporary
    // output, say) was left behind.
    if (DIR *d = opendir(root.c_str())) {
        while (dirent *e = readdir(d)) {
            const char *n = e->d_name;
            if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0 ||
                std::strcmp(n, "tmp") == 0 || std::strcmp(n, "fixed.kolv") == 0)
                continue;
            if (std::strcmp(n, "input") != 0 && std::strcmp(n, "saved") != 0) {
                dprintf(report_fd, "left beside TMPDIR: %s\n", n);
                fail("file left behind");
            }
            if (unlink(path(n).c_str()) != 0)
                fail("cannot remove a run's file");
        }
        closedir(d);
    }
    fflush(stdout);
}

uint32_t choice(const uint8_t *data, size_t size) {
    uint32_t h = 2166136261u;
    size_t step = size > 64 ? size / 64 : 1;   // a sample keeps it cheap on large inputs
    for (size_t i = 0; i < size; i += step)
        h = (h ^ data[i]) * 16777619u;
    return h ^ static_cast<uint32_t>(size);
}

}  // namespace fuzz
