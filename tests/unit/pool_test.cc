// pool_test.cc — the worker pool: every ready job runs once, its result and what it said are
// there when the owner has waited for it, jobs become ready a few at a time as a walk finds
// them, the end of a list stops what runs and drops what waits, and on one core the owner runs
// every job itself.
#include <gtest/gtest.h>

#include <atomic>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

#include "anchor.h"
#include "pool.h"
#include "scratch.h"

namespace {

// The list the test jobs work on.
struct Jobs {
    std::vector<std::atomic<int>> runs;
    std::vector<long> result;
    std::vector<std::thread::id> ran_on;
    bool wait_for_stop = false;   // every job runs until the list ends
    explicit Jobs(size_t n) : runs(n), result(n, -1), ran_on(n) {}
};

// Job I: squares I and says so for every seventh job; with WAIT_FOR_STOP it runs until it is
// asked to give up.
void square(void *list, uint32_t i, kolv_job_scope *scope) {
    Jobs *j = static_cast<Jobs *>(list);
    j->runs[i]++;
    j->ran_on[i] = std::this_thread::get_id();
    while (j->wait_for_stop && !scope->stop->load())
        std::this_thread::yield();
    j->result[i] = static_cast<long>(i) * i;
    if (i % 7 == 0)
        scope->note = "job " + std::to_string(i) + "\n";
}

// Restricts this thread (and the workers a pool then starts) to one core while in scope.
struct OneCore {
    cpu_set_t saved;
    bool ok;
    OneCore() {
        ok = sched_getaffinity(0, sizeof saved, &saved) == 0;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int c = 0; ok && c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &saved)) {
                CPU_SET(c, &one);
                break;
            }
        ok = ok && sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OneCore() {
        if (ok)
            sched_setaffinity(0, sizeof saved, &saved);
    }
};

// Runs N jobs made ready STEP at a time, waiting for each in order (those before the newest
// ready ones, as an update takes them at the end of a batch), over two lists in a row.
void run_lists(kolv_pool *p, uint32_t n, uint32_t step) {
    for (int list = 0; list < 2; list++) {
        SCOPED_TRACE(list);
        Jobs j(n);
        pool_begin(p, square, &j);
        EXPECT_EQ(pool_list(p), &j);
        for (uint32_t ready = step; ready < n + step; ready += step)
            pool_ready(p, ready < n ? ready : n);
        for (uint32_t i = 0; i < n; i++) {
            std::string note = "stale";
            pool_wait(p, i, &note);
            ASSERT_EQ(j.result[i], static_cast<long>(i) * i) << i;
            EXPECT_EQ(note, i % 7 == 0 ? "job " + std::to_string(i) + "\n" : "") << i;
        }
        pool_end(p);
        EXPECT_EQ(pool_list(p), nullptr);
        for (uint32_t i = 0; i < n; i++)
            EXPECT_EQ(j.runs[i].load(), 1) << i;
    }
}

}  // namespace

TEST(Pool, EveryJobRunsOnceAndIsTakenInOrder) {
    ScratchDir s;
    kolv_tree t;
    ASSERT_EQ(tree_open(&t, s.root.c_str()), 0);
    const struct {
        uint32_t n, step;
    } cases[] = {{1, 1}, {5000, 1}, {5000, 37}, {20000, 20000}};
    kolv_pool *p = pool_open(&t);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pool_tree(p), &t);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " by " + std::to_string(c.step));
        run_lists(p, c.n, c.step);
    }
    pool_close(p);
    tree_close(&t);
}

// On a single core the pool starts no worker: the owner runs every job as it waits for it.
TEST(Pool, OnOneCoreTheOwnerRunsEveryJob) {
    ScratchDir s;
    kolv_tree t;
    ASSERT_EQ(tree_open(&t, s.root.c_str()), 0);
    OneCore one;
    ASSERT_TRUE(one.ok);
    kolv_pool *p = pool_open(&t);
    ASSERT_NE(p, nullptr);
    Jobs j(300);
    pool_begin(p, square, &j);
    pool_ready(p, 300);
    std::string note;
    for (uint32_t i = 0; i < 300; i++) {
        pool_wait(p, i, &note);
        EXPECT_EQ(j.ran_on[i], std::this_thread::get_id()) << i;
    }
    pool_end(p);
    run_lists(p, 1000, 10);
    pool_close(p);
    tree_close(&t);
}

// Ending a list asks the running jobs to give up and waits for them; jobs nobody claimed never
// run, and the next list runs as if nothing had happened.
TEST(Pool, EndingAListStopsItsJobs) {
    ScratchDir s;
    kolv_tree t;
    ASSERT_EQ(tree_open(&t, s.root.c_str()), 0);
    kolv_pool *p = pool_open(&t);
    ASSERT_NE(p, nullptr);
    const uint32_t n = 100000;
    Jobs j(n);
    j.wait_for_stop = true;
    pool_begin(p, square, &j);
    pool_ready(p, n);
    while (j.runs[0].load() == 0)
        std::this_thread::yield();
    pool_end(p);   // returns only once the running jobs gave up
    EXPECT_EQ(j.runs[0].load(), 1);
    EXPECT_EQ(j.result[0], 0);
    uint32_t ran = 0;
    for (uint32_t i = 0; i < n; i++) {
        ASSERT_LE(j.runs[i].load(), 1) << i;
        ran += static_cast<uint32_t>(j.runs[i].load());
    }
    EXPECT_LT(ran, n);
    run_lists(p, 500, 3);
    pool_close(p);
    tree_close(&t);
}
