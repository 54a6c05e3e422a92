// pool.cc — worker threads for the numbered jobs of one list at a time. Jobs are taken in the
// order of their numbers under one lock; the owner waits for them in that order and runs one
// itself when no worker has taken it, so that a pool without workers runs every job there.
#include "pool.h"

#include <cassert>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#include <vector>

namespace {

// An idle worker is woken once this many jobs wait, by the thread that makes them ready or by
// a worker that takes one, so that a wake-up is paid for once in so many jobs and only as
// many workers run as the jobs keep busy. Fewer waiting jobs wait for a running worker or for
// the owner.
constexpr uint32_t WAKE_GROUP = 16;

}  // namespace

struct kolv_pool {
    kolv_tree *tree;
    std::mutex lock;
    std::condition_variable work;       // workers wait here for a job or the end
    std::condition_variable finished;   // the owner waits here for a job
    kolv_job fn = nullptr;
    void *list = nullptr;
    uint32_t next = 0, ready = 0;       // jobs below NEXT are taken; NEXT..READY-1 wait
    uint32_t running = 0, idle = 0;
    bool owner_waits = false, closing = false;
    std::vector<uint8_t> done;          // by job: finished
    std::map<uint32_t, std::string> notes;   // what finished jobs had to say, by job
    std::atomic<bool> stop{false};      // set while the list ends: running jobs give up
    kolv_job_scope own{};               // the owner's runs of jobs
    unsigned workers = 0;
    pthread_t threads[POOL_THREADS_MAX];
};

namespace {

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

// Takes the next waiting job and runs it with the lock released; records that it finished and
// what it said. HOLD holds the lock on entry and on return.
void run_next(kolv_pool *p, kolv_job_scope *scope, std::unique_lock<std::mutex> &hold) {
    uint32_t i = p->next++;
    kolv_job fn = p->fn;
    void *list = p->list;
    p->running++;
    if (p->idle > 0 && p->ready - p->next >= WAKE_GROUP)
        p->work.notify_one();
    hold.unlock();
    fn(list, i, scope);
    hold.lock();
    p->done[i] = 1;
    if (!scope->note.empty()) {
        p->notes[i] = std::move(scope->note);
        scope->note.clear();
    }
    p->running--;
    if (p->owner_waits)
        p->finished.notify_one();
}

void *work(void *arg) {
    kolv_pool *p = static_cast<kolv_pool *>(arg);
    kolv_job_scope scope{p->tree, std::string(), &p->stop};
    std::unique_lock<std::mutex> hold(p->lock);
    for (;;) {
        if (p->closing)
            break;
        if (p->next < p->ready) {
            run_next(p, &scope, hold);
            continue;
        }
        p->idle++;
        p->work.wait(hold);
        p->idle--;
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
    p->own = {t, std::string(), &p->stop};
    unsigned cores = usable_cores();
    unsigned want = cores <= 1 ? 0 : cores < POOL_THREADS_MAX ? cores : POOL_THREADS_MAX;
    while (p->workers < want && pthread_create(&p->threads[p->workers], nullptr, work, p) == 0)
        p->workers++;
    return p;
}

void pool_close(kolv_pool *p) {
    if (!p)
        return;
    pool_end(p);
    {
        std::lock_guard<std::mutex> hold(p->lock);
        p->closing = true;
    }
    p->work.notify_all();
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
    std::lock_guard<std::mutex> hold(p->lock);
    assert(!p->fn);
    p->fn = fn;
    p->list = list;
    p->next = p->ready = 0;
}

void pool_ready(kolv_pool *p, uint32_t n) {
    std::lock_guard<std::mutex> hold(p->lock);
    if (n <= p->ready)
        return;
    p->done.resize(n, 0);
    p->ready = n;
    if (p->idle > 0 && p->ready - p->next >= WAKE_GROUP)
        p->work.notify_one();
}

void pool_wait(kolv_pool *p, uint32_t i, std::string *note) {
    std::unique_lock<std::mutex> hold(p->lock);
    assert(i < p->ready);
    while (!p->done[i]) {
        if (p->next <= i) {
            run_next(p, &p->own, hold);
            continue;
        }
        p->owner_waits = true;
        p->finished.wait(hold);
        p->owner_waits = false;
    }
    auto said = p->notes.find(i);
    if (said == p->notes.end()) {
        note->clear();
    } else {
        *note = std::move(said->second);
        p->notes.erase(said);
    }
}

void pool_end(kolv_pool *p) {
    std::unique_lock<std::mutex> hold(p->lock);
    p->next = p->ready;
    p->stop.store(true, std::memory_order_relaxed);
    while (p->running > 0) {
        p->owner_waits = true;
        p->finished.wait(hold);
        p->owner_waits = false;
    }
    p->stop.store(false, std::memory_order_relaxed);
    p->fn = nullptr;
    p->list = nullptr;
    p->next = p->ready = 0;
    p->done.clear();
    p->notes.clear();
}
