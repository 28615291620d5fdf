# The two everyday commands are `make run` and `make test`; see README.md.
SHELL := /bin/bash

# Debian packages the build and the tests need.
PACKAGES := cmake ninja-build g++ git pkg-config \
	libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev \
	libssl-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev ca-certificates \
	mosquitto-clients mosquitto openssl microsocks dante-server privoxy tinyproxy \
	liblua5.2-dev libcjson-dev libwxgtk3.2-dev libsqlite3-dev xvfb zip lua5.2 systemd iproute2 \
	x11-utils xdotool imagemagick trayer dbus dunst fonts-dejavu-core libnotify-bin \
	lua-socket lua-posix lua-cjson debhelper lintian dpkg-dev patchelf procps

# SANITIZE=address builds with AddressSanitizer and UndefinedBehaviorSanitizer
# into a directory of its own, so the plain build stays as it is.
SANITIZE ?=
BUILD_DIR := $(if $(SANITIZE),build-$(SANITIZE),build)
JOBS ?= $(shell nproc)
# A compiler cache, when the machine has one, shares objects between checkouts.
CCACHE := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# Fuzzing (every parser of outside input) needs clang with libFuzzer; only `make fuzz` installs it.
FUZZ_PACKAGES := clang-16 libclang-rt-16-dev
FUZZ_SECONDS ?= 60

# `make bench`: the hub against a private mosquitto (bench/compare.sh), which it installs.
BENCH_PACKAGES := mosquitto
BENCH_RUNS ?= 3
SCENARIOS ?= a,b,c,d,e,f,g,h,main
BENCH_SCALE ?= 1

.PHONY: deps build test run run-hub deb bench fuzz clean

# install-missing PACKAGES...: apt-get install what is not installed yet (quiet when all is there).
define install-missing
	@missing=""; \
	for p in $(1); do \
		dpkg-query -W -f='$${Status}' "$$p" 2>/dev/null | grep -q 'ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
		echo "installing:$$missing"; \
		apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; \
	fi
endef

deps:
	$(call install-missing,$(PACKAGES))

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHYA_SANITIZE=$(SANITIZE) $(CCACHE)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The whole agent in the foreground (CLOUD=1: with a stand-in cloud); Ctrl-C ends it.
run: build
	CLOUD=$(CLOUD) tools/run_agent.sh $(BUILD_DIR)/bin

# The hub alone: its runner with the hub as its child, on the built-in configuration.
run-hub: build
	$(BUILD_DIR)/bin/hya-connect main

# One Debian package of the whole agent (debhelper), in build/deb; lintian must find no error.
deb: build
	dpkg-checkbuilddeps
	debian/rules clean
	rm -f $(BUILD_DIR)/deb/halyard-agent_*
	debian/rules binary
	lintian --fail-on error $(BUILD_DIR)/deb/halyard-agent_*.deb

bench: build
	$(call install-missing,$(BENCH_PACKAGES))
	BENCH_RUNS=$(BENCH_RUNS) SCENARIOS=$(SCENARIOS) BENCH_SCALE=$(BENCH_SCALE) bench/compare.sh $(BUILD_DIR)

# libstdc++ 12 hides std::expected from clang 16, which reports C++20 concepts one revision short.
# Every target that CMake lists in fuzz_targets.txt runs in turn, from its kept corpus.
fuzz: deps
	$(call install-missing,$(FUZZ_PACKAGES))
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHYA_FUZZ=ON \
		-DCMAKE_CXX_COMPILER=clang++-16 "-DCMAKE_CXX_FLAGS=-Wno-macro-redefined -D__cpp_concepts=202002L"
	cmake --build build-fuzz -j $(JOBS) --target hya_fuzz_targets
	while read -r name corpus flags; do \
		mkdir -p build-fuzz/corpus/$$name; \
		echo "fuzz: $$name"; \
		build-fuzz/fuzz/$$name -max_total_time=$(FUZZ_SECONDS) $$flags build-fuzz/corpus/$$name $$corpus || exit 1; \
	done < build-fuzz/fuzz_targets.txt

clean:
	rm -rf build build-*
