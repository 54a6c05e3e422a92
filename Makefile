# Top-level commands. `make check` installs what is missing (as root), builds a normal and a
# sanitizer build, runs every test in both, then fuzzes the snapshot and patch readers briefly.
# `make build`, `make demo`, `make install` and `make deb` build the binary alone (no tests).
BUILD_PKGS := cmake g++ make libdb-dev zlib1g-dev
DEB_PKGS   := dpkg-dev file
TEST_PKGS  := libgtest-dev db5.3-util groff-base bash-completion lintian $(DEB_PKGS)
FUZZ_PKGS  := clang libclang-rt-14-dev
JOBS       ?= $(shell nproc)

.PHONY: all build build-tests old-kolv deps check test test-asan asan test-tsan tsan demo install uninstall deb clean \
        fuzz fuzz-build fuzz-check bench

PREFIX     ?= /usr/local

all: build

deps:
	@sh tools/ensure-packages $(BUILD_PKGS) $(TEST_PKGS) $(FUZZ_PKGS)

# build and build-tests share the directory build; each configures it with the tests off or on,
# so that either one after the other reconfigures it.
build:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOLV_TESTS=OFF >/dev/null
	cmake --build build -j $(JOBS)

build-tests:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOLV_TESTS=ON >/dev/null
	cmake --build build -j $(JOBS)

asan:
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKOLV_SANITIZE=ON -DKOLV_TESTS=ON >/dev/null
	cmake --build build-asan -j $(JOBS)

# The kolv of the last commit before the snapshot items that readers of the eleven items never
# knew: built into build-old from the repository's own history, for the tests of what such a
# reader makes of this version's snapshots and patches (they are skipped where it cannot be
# built, as in a tree without its history).
OLD_KOLV_COMMIT := 9c38558
OLD_KOLV        := $(CURDIR)/build-old/build/kolv

old-kolv:
	@if [ ! -x $(OLD_KOLV) ]; then \
	  rm -rf build-old && mkdir -p build-old && \
	  { git archive $(OLD_KOLV_COMMIT) | tar -x -C build-old && \
	    cmake -S build-old -B build-old/build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOLV_TESTS=OFF \
	      >/dev/null && cmake --build build-old/build -j $(JOBS) --target kolv >/dev/null; } || \
	  echo "note: no kolv of $(OLD_KOLV_COMMIT) to test older readers against"; \
	fi

test: build-tests old-kolv
	cd build && KOLV_OLD_BINARY=$(OLD_KOLV) ctest --output-on-failure -j $(JOBS)

test-asan: asan old-kolv
	cd build-asan && KOLV_OLD_BINARY=$(OLD_KOLV) ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# ThreadSanitizer over the unit and end-to-end tests (the fault tests preload a library of their
# own and stay in the normal build).
tsan:
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DKOLV_TSAN=ON -DKOLV_TESTS=ON >/dev/null
	cmake --build build-tsan -j $(JOBS)

test-tsan: tsan
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS)

check: deps
	$(MAKE) test
	$(MAKE) test-asan
	$(MAKE) fuzz-check

demo:
	@sh tools/ensure-packages $(BUILD_PKGS)
	$(MAKE) build
	bash tools/demo build/kolv

install: build
	DESTDIR=$(DESTDIR) cmake --install build --prefix $(PREFIX)

# Removes the files that `make install` wrote, as CMake listed them in its install manifest,
# under the same DESTDIR (its last line has no newline); refuses when that installation was
# made for another PREFIX.
MANIFEST ?= build/install_manifest.txt
uninstall:
	@test -f $(MANIFEST) || \
	  { echo "$(MANIFEST) is missing: nothing was installed from this build" >&2; exit 1; }
	@while IFS= read -r f || [ -n "$$f" ]; do \
	  case "$$f" in $(PREFIX)/*) ;; \
	    *) echo "$(MANIFEST) lists $$f, outside PREFIX=$(PREFIX)" >&2; exit 1 ;; esac; \
	done < $(MANIFEST)
	while IFS= read -r f || [ -n "$$f" ]; do rm -f "$(DESTDIR)$$f"; done < $(MANIFEST)

# The Debian package: a release build of its own with Debian's hardening flags (fortified
# functions, strong stack protector, read-only relocations resolved at start-up; the compiler
# makes position-independent executables by default), stripped by CPack; dependencies from
# dpkg-shlibdeps.
DEB_FLAGS := DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
deb:
	@sh tools/ensure-packages $(BUILD_PKGS) $(DEB_PKGS)
	cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=Release -DKOLV_TESTS=OFF \
	  -DCMAKE_CXX_FLAGS="$$($(DEB_FLAGS) CPPFLAGS) $$($(DEB_FLAGS) CXXFLAGS)" \
	  -DCMAKE_C_FLAGS="$$($(DEB_FLAGS) CPPFLAGS) $$($(DEB_FLAGS) CFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$($(DEB_FLAGS) LDFLAGS)" >/dev/null
	cmake --build build-deb -j $(JOBS)
	cd build-deb && cpack -G DEB

# Fuzzing (clang's libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer). Each target
# starts from its seed corpus fuzz/corpus/<target> and its past failures fuzz/regressions/<target>;
# inputs it finds go to build-fuzz/corpus/<target>, failing ones to build-fuzz/artifacts/<target>.
# `make fuzz` runs each target for FUZZ_TIME seconds; `make fuzz-check` first replays every
# regression input on its own, then fuzzes each target for FUZZ_CHECK_TIME seconds from a fresh
# working corpus, and fails on any crash, hang, leak or sanitizer report.
FUZZ_TARGETS    := package snapshot
FUZZ_TIME       ?= 600
FUZZ_CHECK_TIME ?= 60
FUZZ_MAX_LEN    ?= 131072
# Where the targets unpack packages: a memory file system when there is one (the database
# library flushes every table it closes), removed before each run with what a crash left.
# One directory per checkout, so that two checkouts fuzzing at once keep apart.
FUZZ_TMP        ?= $(shell test -w /dev/shm && \
                     echo /dev/shm/kolv-fuzz-$$(id -u)-$$(echo '$(CURDIR)' | md5sum | cut -c1-8) || \
                     echo $(CURDIR)/build-fuzz/tmp)
FUZZ_ENV        := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
                   UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
                   KOLV_FUZZ_TMP=$(FUZZ_TMP)
# Slow inputs (a package of many thousand items) get less of the fuzzer's attention than fast
# ones, in proportion to their running time.
FUZZ_FLAGS      := -timeout=10 -max_len=$(FUZZ_MAX_LEN) -print_final_stats=1 \
                   -entropic_scale_per_exec_time=1

fuzz-build:
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKOLV_FUZZ=ON -DKOLV_TESTS=OFF >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS:%=%_fuzz)

# fuzz-run SECONDS FRESH: fuzzes every target in turn, each into its log in build-fuzz; with
# FRESH set a target's working corpus starts empty. A failure shows the end of the log.
define fuzz-run
	set -e; for t in $(FUZZ_TARGETS); do \
	  if [ -n "$(2)" ]; then rm -rf build-fuzz/corpus/$$t; fi; \
	  rm -rf $(FUZZ_TMP); \
	  mkdir -p build-fuzz/corpus/$$t build-fuzz/artifacts/$$t $(FUZZ_TMP); \
	  echo "== fuzzing $$t for $(1) s (log: build-fuzz/fuzz-$$t.log)"; \
	  $(FUZZ_ENV) build-fuzz/$${t}_fuzz $(FUZZ_FLAGS) -max_total_time=$(1) \
	    -artifact_prefix=build-fuzz/artifacts/$$t/ \
	    build-fuzz/corpus/$$t fuzz/corpus/$$t $$(ls -d fuzz/regressions/$$t 2>/dev/null) \
	    >build-fuzz/fuzz-$$t.log 2>&1 || \
	    { tail -n 80 build-fuzz/fuzz-$$t.log; echo "fuzzing $$t failed" >&2; exit 1; }; \
	  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss)' build-fuzz/fuzz-$$t.log; \
	done
endef

fuzz: fuzz-build
	@$(call fuzz-run,$(FUZZ_TIME),)

fuzz-check: fuzz-build
	@set -e; for t in $(FUZZ_TARGETS); do \
	  inputs=$$(find fuzz/regressions/$$t -type f 2>/dev/null | sort); \
	  echo "== replaying $$(echo $$inputs | wc -w) regression inputs of $$t"; \
	  if [ -n "$$inputs" ]; then \
	    rm -rf $(FUZZ_TMP); mkdir -p $(FUZZ_TMP); \
	    $(FUZZ_ENV) build-fuzz/$${t}_fuzz -timeout=10 $$inputs >build-fuzz/replay-$$t.log 2>&1 || \
	      { cat build-fuzz/replay-$$t.log; exit 1; }; \
	  fi; \
	done
	@$(call fuzz-run,$(FUZZ_CHECK_TIME),fresh)

# Benchmarks: the micro-benchmarks (beside `openssl speed -evp md5`), then bench/scale, which
# times every job next to its peer tool on generated trees under BENCH_DATA and writes
# bench/RESULTS.md. KOLV_BENCH_1M=0 leaves out the tree of a million files (about 10 GB).
BENCH_PKGS := cmake g++ make libdb-dev zlib1g-dev libbenchmark-dev hyperfine rsync unison git \
              openssl time python3
BENCH_DATA ?= /work/bench-data
KOLV_BENCH_1M ?= 1

bench:
	@sh tools/ensure-packages $(BENCH_PKGS)
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOLV_BENCH=ON >/dev/null
	cmake --build build-bench -j $(JOBS) --target kolv md5_bench snapshot_bench
	mkdir -p $(BENCH_DATA)
	{ build-bench/md5_bench && openssl speed -evp md5 2>/dev/null && \
	  TMPDIR=$(BENCH_DATA) build-bench/snapshot_bench; } | tee build-bench/micro.txt
	KOLV_BENCH_1M=$(KOLV_BENCH_1M) python3 bench/scale --data $(BENCH_DATA) \
	  --micro build-bench/micro.txt

clean:
	rm -rf build build-asan build-tsan build-old build-deb build-fuzz build-bench
