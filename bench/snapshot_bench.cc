// snapshot_bench.cc — throughput of the pieces every command leans on: copy_fd between files,
// saving and opening a large snapshot, and name lookups in a large name index.
// Scratch files go to $TMPDIR (or /tmp) and are removed when a benchmark ends.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "context.h"
#include "dbstruct.h"
#include "dbutil.h"
#include "update.h"
#include "util.h"

namespace {

std::string scratch_name(const char *what) {
    const char *dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/kolv-bench-" + what + "-" +
           std::to_string(getpid());
}

// The name of file I of the benchmark trees: ten directories on each of three levels.
kolv_name tree_name(uint32_t i) {
    kolv_name n;
    std::memset(&n, 0, sizeof n);
    uint32_t leaf = i % 1000;
    std::snprintf(n.path, sizeof n.path, "d%u/d%u/d%u/f%05u.dat", leaf / 100, leaf / 10 % 10,
                  leaf % 10, i / 1000);
    return n;
}

kolv_md digest_of(uint32_t i) {
    kolv_md md;
    uint64_t x = i * 0x9e3779b97f4a7c15ull + 1;
    for (int b = 0; b < 16; ++b) {
        x ^= x >> 29;
        x *= 0xbf58476d1ce4e5b9ull;
        md.digest[b] = static_cast<unsigned char>(x >> 56);
    }
    return md;
}

// A new snapshot holding FILES name/digest pairs, all current in version 1. Null on failure.
kolv_db_context *filled_snapshot(uint32_t files) {
    kolv_db_context *c = db_context_open(nullptr, 1);
    if (!c)
        return nullptr;
    kolv_meta meta = {1, 1};
    for (uint32_t i = 0; i < files; ++i) {
        kolv_name n = tree_name(i);
        kolv_md md = digest_of(i);
        if (write_entry(c, &n, &md, &meta) < 0) {
            db_context_free(c);
            return nullptr;
        }
    }
    c->version = 1;
    return c;
}

void BM_copy_fd(benchmark::State &state) {
    std::string src = scratch_name("src"), dst = scratch_name("dst");
    size_t size = static_cast<size_t>(state.range(0));
    std::vector<char> buf(size);
    for (size_t i = 0; i < size; ++i)
        buf[i] = static_cast<char>(i * 131 + (i >> 12));
    int sfd = open(src.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    int dfd = open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (sfd < 0 || dfd < 0 || loop_write(sfd, buf.data(), size) != (ssize_t)size) {
        state.SkipWithError("cannot make the source file");
    } else {
        for (auto _ : state) {
            if (lseek(sfd, 0, SEEK_SET) < 0 || ftruncate(dfd, 0) < 0 ||
                lseek(dfd, 0, SEEK_SET) < 0 || copy_fd(sfd, dfd, (off_t)size) < 0) {
                state.SkipWithError("copy_fd failed");
                break;
            }
        }
        state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
    }
    if (sfd >= 0)
        close(sfd);
    if (dfd >= 0)
        close(dfd);
    unlink(src.c_str());
    unlink(dst.c_str());
}
BENCHMARK(BM_copy_fd)->Arg(4096)->Arg(1 << 20)->Arg(64 << 20)->Arg(512 << 20)
    ->Unit(benchmark::kMillisecond);

// Saving a snapshot of 100,000 files, then opening it again (unpacking its eleven items and
// opening the tables) and freeing it.
void BM_snapshot_save(benchmark::State &state) {
    kolv_db_context *c = filled_snapshot((uint32_t)state.range(0));
    std::string file = scratch_name("save");
    if (!c) {
        state.SkipWithError("cannot fill the snapshot");
        return;
    }
    for (auto _ : state) {
        if (db_context_save(c, file.c_str()) < 0) {
            state.SkipWithError("save failed");
            break;
        }
    }
    struct stat st;
    if (stat(file.c_str(), &st) == 0) {
        state.SetBytesProcessed((int64_t)state.iterations() * st.st_size);
        state.counters["bytes"] = (double)st.st_size;
    }
    db_context_free(c);
    unlink(file.c_str());
}
BENCHMARK(BM_snapshot_save)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_snapshot_open(benchmark::State &state) {
    kolv_db_context *c = filled_snapshot((uint32_t)state.range(0));
    std::string file = scratch_name("open");
    if (!c || db_context_save(c, file.c_str()) < 0) {
        db_context_free(c);
        state.SkipWithError("cannot make the snapshot");
        return;
    }
    db_context_free(c);
    for (auto _ : state) {
        kolv_db_context *o = db_context_open(file.c_str(), 0);
        if (!o) {
            state.SkipWithError("open failed");
            break;
        }
        db_context_free(o);
    }
    unlink(file.c_str());
}
BENCHMARK(BM_snapshot_open)->Arg(100000)->Unit(benchmark::kMillisecond);

// Lookups of names present (in a scattered order) and absent in an index of N names, the first
// lookup (which reads the index into memory) excluded.
void BM_name_lookup(benchmark::State &state) {
    uint32_t names = (uint32_t)state.range(0);
    bool present = state.range(1) != 0;
    kolv_db_context *c = db_context_open(nullptr, 1);
    if (!c) {
        state.SkipWithError("cannot open a snapshot");
        return;
    }
    for (uint32_t i = 0; i < names; ++i) {
        kolv_name n = tree_name(i);
        if (get_nrecno_by_name(c, &n, nullptr, 1) < 0) {
            state.SkipWithError("cannot enter the names");
            db_context_free(c);
            return;
        }
    }
    uint32_t i = 0;
    for (auto _ : state) {
        i = (i + 7919) % names;
        kolv_name n = tree_name(present ? i : names + i);
        kolv_nrecno nr;
        int r = get_nrecno_by_name(c, &n, &nr, 0);
        if (r != (present ? 1 : 0)) {
            state.SkipWithError("wrong lookup result");
            break;
        }
        benchmark::DoNotOptimize(nr);
    }
    state.SetItemsProcessed((int64_t)state.iterations());
    db_context_free(c);
}
BENCHMARK(BM_name_lookup)->Args({100000, 1})->Args({1000000, 1})->Args({1000000, 0})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
