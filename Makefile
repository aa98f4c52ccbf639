# Entry points: make run, make test, make check, make fuzz, make soak, make bench, make demo, make install
# and make package.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
# The port of the stand-in service that `make demo` starts (kept in the build's cache; 8443 at first).
DEMO_PORT ?=
# How long `make fuzz` runs each fuzz target, in seconds (`make check` runs each for 30).
FUZZ_SECONDS ?= 60
# Where `make install` puts the program (kept in the build's cache), and the staging root above it.
PREFIX ?=
DESTDIR ?=

.PHONY: all bootstrap configure build run test check fuzz soak bench demo install package clean

all: build

bootstrap:
	@scripts/bootstrap

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

configure: bootstrap $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@scripts/run $(BUILD_DIR)/src/velmora-desktop

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	cd web && npm test --silent
	cd web && VELMORA_BUILD_DIR=$(abspath $(BUILD_DIR)) npm run --silent test:e2e

# The sanitizer builds pack the page that this build makes.
check: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target velmora_embedded_assets
	JOBS=$(JOBS) scripts/check $(BUILD_DIR)

fuzz: bootstrap
	JOBS=$(JOBS) scripts/fuzz $(BUILD_DIR) $(FUZZ_SECONDS)

soak: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target test_soak velmora-stand-in-service
	VELMORA_SOAK=full $(BUILD_DIR)/tests/test_soak

bench: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target bench_all
	@scripts/bench $(BUILD_DIR)

demo: configure
	$(if $(DEMO_PORT),cmake -S . -B $(BUILD_DIR) -DVELMORA_DEMO_PORT=$(DEMO_PORT) >/dev/null)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target velmora-desktop-demo velmora-stand-in-service
	@scripts/demo $(BUILD_DIR)

install: configure
	$(if $(PREFIX),cmake -S . -B $(BUILD_DIR) -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target velmora-desktop velmora_icon_theme
	DESTDIR=$(DESTDIR) cmake --install $(BUILD_DIR)

# A Debian package in $(BUILD_DIR), for /usr.
package: build
	cd $(BUILD_DIR) && cpack

clean:
	rm -rf $(BUILD_DIR)
