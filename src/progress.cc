// progress.cc — the progress line on a terminal and the run's byte counts.
// Once the line is to be shown, standard error is routed through a stream that clears the line
// before it writes, so that no message of any module lands behind it; the line itself is
// written straight to the descriptor.
#include "progress.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

#include "cmdline.h"
#include "util.h"

namespace {

std::atomic<uint64_t> digested_bytes{0}, digested_files{0}, copied_bytes{0}, linked_bytes{0};

constexpr int64_t REDRAW_NS = 100000000;   // at most ten lines a second

// The current step, kept by the thread that began it.
struct step_state {
    std::atomic<bool> active{false};
    const char *what = "";
    uint64_t expected = 0, count = 0;
    uint64_t done = 0, files_at_done = 0;         // items done when progress_done last came
    uint64_t digested_at_begin = 0, copied_at_begin = 0;
    int64_t begun = 0, drawn = 0;                 // monotonic nanoseconds; drawn 0: not yet
    std::atomic<std::thread::id> owner{};
    unsigned width = 80;                          // the terminal's columns
};

step_state step;
std::mutex line_lock;    // the line on the terminal: drawing it and clearing it
bool line_shown = false;
int terminal = -1;       // standard error is a terminal: -1 not known yet

int64_t now_ns() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void clear_locked() {
    static const char clear[] = "\r\033[K";
    if (line_shown)
        loop_write(STDERR_FILENO, clear, sizeof clear - 1);
    line_shown = false;
}

// Every write to standard error clears the line first.
ssize_t write_cleared(void *, const char *buf, size_t n) {
    progress_clear();
    ssize_t w = loop_write(STDERR_FILENO, buf, n);
    return w < 0 ? 0 : w;
}

void route_stderr() {
    cookie_io_functions_t io = {nullptr, write_cleared, nullptr, nullptr};
    FILE *f = fopencookie(nullptr, "w", io);
    if (!f)
        return;   // messages may then land behind the line, which the next one redraws
    setvbuf(f, nullptr, _IONBF, 0);
    fflush(stderr);
    stderr = f;
}

}  // namespace

bool progress_shown() {
    if (!args.progress_flag)
        return false;
    if (terminal == -1) {
        terminal = isatty(STDERR_FILENO) == 1 ? 1 : 0;
        if (terminal == 1)
            route_stderr();
    }
    return terminal == 1;
}

namespace {

// BYTES as "512 B", "1.5 KB", "12.3 MB", "4.0 GB".
void render_bytes(char *s, size_t l, double bytes) {
    static const char *const units[] = {"KB", "MB", "GB", "TB"};
    if (bytes < 1024) {
        std::snprintf(s, l, "%.0f B", bytes);
        return;
    }
    unsigned u = 0;
    for (bytes /= 1024; bytes >= 1024 && u + 1 < sizeof units / sizeof *units; u++)
        bytes /= 1024;
    std::snprintf(s, l, "%.1f %s", bytes, units[u]);
}

// SECONDS as "M:SS", or "H:MM:SS" from an hour on.
void render_duration(char *s, size_t l, uint64_t seconds) {
    unsigned long long hours = seconds / 3600;
    unsigned minutes = static_cast<unsigned>(seconds / 60 % 60);
    unsigned rest = static_cast<unsigned>(seconds % 60);
    if (hours > 0)
        std::snprintf(s, l, "%llu:%02u:%02u", hours, minutes, rest);
    else
        std::snprintf(s, l, "%u:%02u", minutes, rest);
}

// The items of the step done: those it was told of, and the files digested since.
uint64_t items_done() {
    return step.done + (digested_files.load(std::memory_order_relaxed) - step.files_at_done);
}

// The line for the step as it stands at NOW:
// "COUNT WHAT[, BYTES digested at RATE/s][, BYTES copied][, about TIME left]".
void compose(char *line, size_t l, int64_t now) {
    char n[32], a[32], b[32];
    size_t used = static_cast<size_t>(
        std::snprintf(line, l, "%s %s", snprint_count(n, sizeof n, step.count), step.what));
    double seconds = static_cast<double>(now - step.begun) / 1e9;
    uint64_t digested = digested_bytes.load(std::memory_order_relaxed) - step.digested_at_begin;
    uint64_t copied = copied_bytes.load(std::memory_order_relaxed) - step.copied_at_begin;
    if (digested > 0 && used < l) {
        render_bytes(a, sizeof a, static_cast<double>(digested));
        render_bytes(b, sizeof b, seconds > 0 ? static_cast<double>(digested) / seconds : 0);
        used += static_cast<size_t>(
            std::snprintf(line + used, l - used, ", %s digested at %s/s", a, b));
    }
    if (copied > 0 && used < l) {
        render_bytes(a, sizeof a, static_cast<double>(copied));
        used += static_cast<size_t>(std::snprintf(line + used, l - used, ", %s copied", a));
    }
    uint64_t done = items_done();
    if (step.expected > 0 && done > 0 && done < step.expected && used < l) {
        double left = seconds * static_cast<double>(step.expected - done) /
                      static_cast<double>(done);
        render_duration(a, sizeof a, static_cast<uint64_t>(left + 0.5));
        std::snprintf(line + used, l - used, ", about %s left", a);
    }
}

void draw(int64_t now) {
    char line[256];
    compose(line, sizeof line, now);
    size_t len = std::strlen(line);
    if (len > step.width - 1)   // a line that wraps could not be drawn over
        len = step.width - 1;
    std::lock_guard<std::mutex> hold(line_lock);
    loop_write(STDERR_FILENO, "\r", 1);
    loop_write(STDERR_FILENO, line, len);
    loop_write(STDERR_FILENO, "\033[K", 3);
    line_shown = true;
    step.drawn = now;
}

}  // namespace

void progress_begin(const char *what, uint64_t expected) {
    if (!progress_shown())
        return;
    progress_end();
    step.what = what;
    step.expected = expected;
    step.count = step.done = 0;
    step.files_at_done = digested_files.load(std::memory_order_relaxed);
    step.digested_at_begin = digested_bytes.load(std::memory_order_relaxed);
    step.copied_at_begin = copied_bytes.load(std::memory_order_relaxed);
    step.begun = now_ns();
    step.drawn = 0;
    struct winsize ws;
    step.width = ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 ? ws.ws_col : 80;
    step.owner = std::this_thread::get_id();
    step.active = true;
}

void progress_count(uint64_t n) {
    if (!step.active)
        return;
    step.count += n;
    progress_tick();
}

void progress_done(uint64_t n) {
    if (!step.active)
        return;
    step.done += n;
    step.files_at_done = digested_files.load(std::memory_order_relaxed);
}

void progress_tick() {
    if (std::this_thread::get_id() != step.owner.load() || !step.active)
        return;
    int64_t now = now_ns();
    if (step.drawn == 0 || now - step.drawn >= REDRAW_NS)
        draw(now);
}

void progress_clear() {
    std::lock_guard<std::mutex> hold(line_lock);
    clear_locked();
}

void progress_end() {
    if (!step.active)
        return;
    progress_clear();
    step.active = false;
}

void progress_digested(uint64_t bytes, uint64_t files) {
    digested_bytes.fetch_add(bytes, std::memory_order_relaxed);
    digested_files.fetch_add(files, std::memory_order_relaxed);
    progress_tick();
}

void progress_copied(uint64_t bytes) {
    copied_bytes.fetch_add(bytes, std::memory_order_relaxed);
    progress_tick();
}

void progress_linked(uint64_t bytes) {
    linked_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

progress_bytes progress_totals() {
    return {digested_bytes.load(std::memory_order_relaxed),
            copied_bytes.load(std::memory_order_relaxed),
            linked_bytes.load(std::memory_order_relaxed)};
}
