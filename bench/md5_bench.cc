// md5_bench.cc — throughput of MD5 on memory and of file digests (read loop and mapped windows).
// With "--digest FILE..." it prints "<hex>  FILE" per file instead, so that a script can time
// the system's digest of a file beside other tools.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "md5.h"
#include "md5util.h"

namespace {

std::vector<md5_byte_t> pattern(size_t n) {
    std::vector<md5_byte_t> v(n);
    uint32_t x = 2463534242u;
    for (auto &b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = (md5_byte_t)x;
    }
    return v;
}

void BM_md5_append(benchmark::State &state) {
    std::vector<md5_byte_t> buf = pattern((size_t)state.range(0));
    unsigned char md[16];
    for (auto _ : state) {
        md5_state_t st;
        md5_init(&st);
        md5_append(&st, buf.data(), (int)buf.size());
        md5_finish(&st, md);
        benchmark::DoNotOptimize(md);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_md5_append)->Arg(64)->Arg(4096)->Arg(64 << 20)->Unit(benchmark::kMicrosecond);

// A file of the given size in TMPDIR (or /tmp), removed when the benchmark ends. The first pass
// puts it in the page cache, so the figures are of digesting, not of the disk.
void BM_fdmd5(benchmark::State &state) {
    const char *dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/md5-bench-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        state.SkipWithError("mkstemp failed");
        return;
    }
    unlink(name.data());
    std::vector<md5_byte_t> buf = pattern((size_t)state.range(0));
    if (write(fd, buf.data(), buf.size()) != (ssize_t)buf.size()) {
        close(fd);
        state.SkipWithError("write failed");
        return;
    }
    unsigned char md[16];
    if (fdmd5(fd, -1, md) != 0) {
        close(fd);
        state.SkipWithError("fdmd5 failed");
        return;
    }
    for (auto _ : state) {
        if (fdmd5(fd, -1, md) != 0) {
            state.SkipWithError("fdmd5 failed");
            break;
        }
        benchmark::DoNotOptimize(md);
    }
    close(fd);
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_fdmd5)->Arg(4096)->Arg(1 << 20)->Arg((1 << 20) + 1)->Arg(256 << 20)
    ->Unit(benchmark::kMillisecond);

// Prints each file's digest as md5sum would. 0 when all were digested, 1 otherwise.
int digest_files(int argc, char **argv) {
    int status = 0;
    for (int i = 0; i < argc; ++i) {
        unsigned char md[16];
        char txt[33];
        if (fmd5(argv[i], md) != 0) {
            status = 1;
            continue;
        }
        fhex(md, 16, txt);
        txt[32] = '\0';
        std::printf("%s  %s\n", txt, argv[i]);
    }
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "--digest") == 0)
        return digest_files(argc - 2, argv + 2);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
