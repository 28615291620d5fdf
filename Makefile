# The two everyday commands are `make run` and `make test`; see README.md.
SHELL := /bin/bash

# Debian packages the build and the tests need.
PACKAGES := cmake ninja-build g++ git pkg-config \
	libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev \
	libssl-dev libfmt-dev libgtest-dev libgmock-dev

# SANITIZE=address builds with AddressSanitizer and UndefinedBehaviorSanitizer
# into a directory of its own, so the plain build stays as it is.
SANITIZE ?=
BUILD_DIR := $(if $(SANITIZE),build-$(SANITIZE),build)
JOBS ?= $(shell nproc)

.PHONY: deps build test run clean

deps:
	@missing=""; \
	for p in $(PACKAGES); do \
		dpkg-query -W -f='$${Status}' "$$p" 2>/dev/null | grep -q 'ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
		echo "installing:$$missing"; \
		apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; \
	fi

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHYA_SANITIZE=$(SANITIZE)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

run: build
	$(BUILD_DIR)/bin/hya-connect version

clean:
	rm -rf build build-*
