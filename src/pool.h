// pool.h — worker threads that run the numbered jobs of one list on files beneath one tree,
// while the thread that owns the list hands the jobs out and waits for them in the order of
// their numbers.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

struct kolv_tree;
struct kolv_pool;

// What a job is given: the tree to resolve names in, shared by every thread and so only used
// through calls that change nothing in it (tree_open_read_alone); room for what the job has to
// say (it never prints); and the flag that asks it to give up early.
struct kolv_job_scope {
    const kolv_tree *tree;
    std::string note;
    const std::atomic<bool> *stop;
    // The same tree when the running thread is the only one that ever runs jobs (a pool without
    // workers), which may then hold directories in it (tree_open_read); else null.
    kolv_tree *held;
};

// Runs job I of the list LIST, writing its result where the owner finds it after pool_wait.
using kolv_job = void (*)(void *list, uint32_t i, kolv_job_scope *scope);

// The most workers a pool starts, however many cores there are.
constexpr unsigned POOL_THREADS_MAX = 16;

// Starts a pool over the tree T (borrowed; it must outlive the pool): one worker for each core
// the process may run on, at most POOL_THREADS_MAX, and none on a single core, where every job
// runs in pool_wait on the owner's thread. A worker that cannot be started is left out, so
// the pool may have none; null only when memory runs out (after a message).
kolv_pool *pool_open(kolv_tree *t);

// Ends the list under way, stops the workers and frees P (may be null).
void pool_close(kolv_pool *p);

// The tree the pool was opened over.
kolv_tree *pool_tree(const kolv_pool *p);

// The list under way (the LIST of pool_begin), or null.
void *pool_list(const kolv_pool *p);

// Begins a list of jobs FN on LIST, none of them ready yet; no other list may be under way.
void pool_begin(kolv_pool *p, kolv_job fn, void *list);

// Jobs 0..N-1 of the list are ready to run (a smaller N than before changes nothing).
void pool_ready(kolv_pool *p, uint32_t n);

// Waits for the ready job I to finish, running it on this thread (after any job before it that
// no worker has taken) when no worker has taken it yet; then moves what it had to say into
// *NOTE. Each job is waited for at most once.
void pool_wait(kolv_pool *p, uint32_t i, std::string *note);

// Ends the list: jobs not yet taken never run, jobs running are asked to give up and waited
// for. Jobs that finished keep their results.
void pool_end(kolv_pool *p);
