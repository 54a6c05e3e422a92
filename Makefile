# Top-level commands. `make check` installs what is missing (as root), builds a normal and a
# sanitizer build, and runs every test in both.
BUILD_PKGS := cmake g++ make libdb-dev zlib1g-dev
TEST_PKGS  := libgtest-dev db5.3-util groff-base bash-completion
JOBS       ?= $(shell nproc)

.PHONY: all build deps check test test-asan asan demo install uninstall deb clean

PREFIX     ?= /usr/local

all: build

deps:
	@sh tools/ensure-packages $(BUILD_PKGS) $(TEST_PKGS)

build:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build -j $(JOBS)

asan:
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKOLV_SANITIZE=ON >/dev/null
	cmake --build build-asan -j $(JOBS)

test: build
	cd build && ctest --output-on-failure -j $(JOBS)

test-asan: asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

check: deps
	$(MAKE) test
	$(MAKE) test-asan

demo: deps
	$(MAKE) build
	bash tools/demo build/kolv

install: build
	DESTDIR=$(DESTDIR) cmake --install build --prefix $(PREFIX)

# Removes what `make install` put under the same PREFIX and DESTDIR.
INSTALLED := bin/kolv share/man/man1/kolv.1 share/bash-completion/completions/kolv
uninstall:
	for f in $(INSTALLED); do rm -f "$(DESTDIR)$(PREFIX)/$$f"; done

deb: build
	cd build && cpack -G DEB

clean:
	rm -rf build build-asan
