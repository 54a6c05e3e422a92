// pool.cc — worker threads for the numbered jobs of one list at a time. Jobs are claimed in the
// order of their numbers without a lock; the owner waits for them in that order and runs one
// itself when no worker has claimed it, so that a pool without workers runs every job there.
// Idle workers sleep but one, which watches for jobs a little while first: the thread that
// makes jobs ready pays for a wake-up only when jobs pile up.
#include "pool.h"

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "progress.h"

namespace {

// A sleeping worker is woken once this many jobs wait, by the thread that makes them ready or
// by a worker that claims one, so that only as many workers run as the jobs keep busy. Fewer
// waiting jobs wait for a running worker or for the owner.
constexpr uint32_t WAKE_GROUP = 16;

// How long the one watching worker looks for a job before it sleeps too, in pauses.
constexpr int WATCH_PAUSES = 4000;

// Jobs of a list are marked done in chunks of flags, made as the list grows and kept for the
// next list; a list holds at most CHUNKS * CHUNK_JOBS jobs.
constexpr uint32_t CHUNK_JOBS = 4096;
constexpr uint32_t CHUNKS = 1024;

constexpr uint32_t NOBODY = UINT32_MAX;

void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

struct kolv_pool {
    kolv_tree *tree;
    kolv_job fn = nullptr;
    void *list = nullptr;
    std::atomic<uint32_t> next{0};       // jobs below NEXT are claimed
    std::atomic<uint32_t> ready{0};      // jobs below READY may be claimed
    std::atomic<uint32_t> running{0};    // workers between a claim and the job's end
    std::atomic<uint32_t> sleepers{0};
    std::atomic<bool> watching{false};   // a worker looks for jobs before it sleeps
    std::atomic<bool> closing{false};
    std::atomic<bool> stop{false};       // set while the list ends: running jobs give up
    std::atomic<uint32_t> awaited{NOBODY};   // the job the owner sleeps for
    std::unique_ptr<std::atomic<uint8_t>[]> done[CHUNKS];   // by job: finished
    uint32_t chunks = 0;
    std::mutex lock;                     // for sleeping and waking, and for NOTES
    std::condition_variable work;        // sleeping workers
    std::condition_variable finished;    // the owner, waiting for AWAITED
    std::map<uint32_t, std::string> notes;   // what finished jobs had to say, by job
    kolv_job_scope own{};                // the owner's runs of jobs
    unsigned workers = 0;
    pthread_t threads[POOL_THREADS_MAX];
};

namespace {

std::atomic<uint8_t> &done_flag(kolv_pool *p, uint32_t i) {
    return p->done[i / CHUNK_JOBS][i % CHUNK_JOBS];
}

// The cores this process may run on: those online, fewer when its affinity allows fewer.
unsigned usable_cores() {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    unsigned n = online > 0 ? static_cast<unsigned>(online) : 1;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        unsigned allowed = static_cast<unsigned>(CPU_COUNT(&set));
        if (allowed > 0 && allowed < n)
            n = allowed;
    }
    return n;
}

void wake_one(kolv_pool *p) {
    std::lock_guard<std::mutex> hold(p->lock);
    p->work.notify_one();
}

// Wakes a sleeping worker when jobs pile up and nobody watches for them.
void wake_if_piled(kolv_pool *p) {
    if (p->sleepers.load() > 0 && !p->watching.load() &&
        p->ready.load() - p->next.load() >= WAKE_GROUP)
        wake_one(p);
}

// Claims the next ready job, if there is one, and runs it with SCOPE; then marks it done and
// keeps what it said. True when a job ran.
bool run_next(kolv_pool *p, kolv_job_scope *scope) {
    p->running.fetch_add(1);
    uint32_t i = p->next.load();
    do {
        if (i >= p->ready.load()) {
            p->running.fetch_sub(1);
            return false;
        }
    } while (!p->next.compare_exchange_weak(i, i + 1));
    wake_if_piled(p);
    p->fn(p->list, i, scope);
    if (!scope->note.empty()) {
        std::lock_guard<std::mutex> hold(p->lock);
        p->notes[i] = std::move(scope->note);
        scope->note.clear();
    }
    done_flag(p, i).store(1);
    if (p->awaited.load() == i) {
        std::lock_guard<std::mutex> hold(p->lock);
        p->finished.notify_one();
    }
    p->running.fetch_sub(1);
    return true;
}

// Looks for a job for a while, unless another worker does already. True when one is ready.
bool watch(kolv_pool *p) {
    bool no_one = false;
    if (!p->watching.compare_exchange_strong(no_one, true))
        return false;
    bool found = false;
    for (int k = 0; k < WATCH_PAUSES && !found && !p->closing.load(); k++) {
        found = p->next.load() < p->ready.load();
        pause_briefly();
    }
    p->watching.store(false);
    return found;
}

void *work(void *arg) {
    kolv_pool *p = static_cast<kolv_pool *>(arg);
    kolv_job_scope scope{p->tree, std::string(), &p->stop, nullptr};
    while (!p->closing.load()) {
        if (run_next(p, &scope) || watch(p))
            continue;
        std::unique_lock<std::mutex> hold(p->lock);
        p->sleepers.fetch_add(1);
        // Either this sees a job made ready, or whoever made it ready sees this sleeper and
        // takes the lock to wake it, which it can only have once this waits.
        if (!p->closing.load() && p->next.load() >= p->ready.load())
            p->work.wait(hold);
        p->sleepers.fetch_sub(1);
    }
    return nullptr;
}

}  // namespace

kolv_pool *pool_open(kolv_tree *t) {
    kolv_pool *p = new (std::nothrow) kolv_pool;
    if (!p) {
        std::fputs("Out of memory\n", stderr);
        return nullptr;
    }
    p->tree = t;
    unsigned cores = usable_cores();
    unsigned want = cores <= 1 ? 0 : cores < POOL_THREADS_MAX ? cores : POOL_THREADS_MAX;
    while (p->workers < want && pthread_create(&p->threads[p->workers], nullptr, work, p) == 0)
        p->workers++;
    p->own = {t, std::string(), &p->stop, p->workers == 0 ? t : nullptr};
    return p;
}

void pool_close(kolv_pool *p) {
    if (!p)
        return;
    pool_end(p);
    {
        std::lock_guard<std::mutex> hold(p->lock);
        p->closing.store(true);
        p->work.notify_all();
    }
    for (unsigned w = 0; w < p->workers; w++)
        pthread_join(p->threads[w], nullptr);
    delete p;
}

kolv_tree *pool_tree(const kolv_pool *p) {
    return p->tree;
}

void *pool_list(const kolv_pool *p) {
    return p->list;
}

void pool_begin(kolv_pool *p, kolv_job fn, void *list) {
    assert(!p->fn && p->ready.load() == 0 && p->next.load() == 0);
    p->fn = fn;   // published to the workers with the first pool_ready
    p->list = list;
}

void pool_ready(kolv_pool *p, uint32_t n) {
    if (n <= p->ready.load())
        return;
    assert(n <= CHUNKS * CHUNK_JOBS);
    for (; p->chunks * CHUNK_JOBS < n; p->chunks++) {
        p->done[p->chunks].reset(new std::atomic<uint8_t>[CHUNK_JOBS]);
        for (uint32_t j = 0; j < CHUNK_JOBS; j++)
            p->done[p->chunks][j].store(0, std::memory_order_relaxed);
    }
    p->ready.store(n);
    wake_if_piled(p);
}

void pool_wait(kolv_pool *p, uint32_t i, std::string *note) {
    assert(i < p->ready.load());
    // The owner waits from now on: every waiting job is worth a worker, however few there are
    // (a handful of large files would otherwise be read one after the other).
    if (!done_flag(p, i).load() && p->sleepers.load() > 0 && p->ready.load() > p->next.load() + 1) {
        std::lock_guard<std::mutex> hold(p->lock);
        p->work.notify_all();
    }
    while (!done_flag(p, i).load()) {
        if (p->next.load() <= i && run_next(p, &p->own))
            continue;
        {
            std::unique_lock<std::mutex> hold(p->lock);
            p->awaited.store(i);
            // The worker that finishes job I sees AWAITED and takes the lock to wake the owner;
            // a long read wakes it every tenth of a second to keep the progress line moving.
            if (!done_flag(p, i).load())
                p->finished.wait_for(hold, std::chrono::milliseconds(100));
            p->awaited.store(NOBODY);
        }
        progress_tick();
    }
    std::lock_guard<std::mutex> hold(p->lock);
    auto said = p->notes.find(i);
    if (said == p->notes.end()) {
        note->clear();
    } else {
        *note = std::move(said->second);
        p->notes.erase(said);
    }
}

void pool_end(kolv_pool *p) {
    uint32_t used = p->ready.load();
    p->stop.store(true);
    p->ready.store(0);   // nothing more can be claimed
    while (p->running.load() > 0)
        sched_yield();   // jobs running were asked to give up; few and short
    for (uint32_t j = 0; j < used; j++)
        done_flag(p, j).store(0, std::memory_order_relaxed);
    p->next.store(0);
    p->stop.store(false);
    p->fn = nullptr;
    p->list = nullptr;
    std::lock_guard<std::mutex> hold(p->lock);
    p->notes.clear();
}
