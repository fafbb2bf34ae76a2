# Set-up commands: `make run` builds and starts the program, `make test` builds
# everything and runs the whole test suite. Both first install the Debian
# packages they need (as root, through sudo otherwise): `make run` what building
# and running need, `make test` also what the tests add.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
# CI=true: compiler warnings are errors, also in an existing build folder.
PRESET := $(if $(filter true,$(CI)),ci,default)

CONFIGURE = cmake --preset $(PRESET) -B $(BUILD_DIR) $(CMAKE_FLAGS) > /dev/null

.PHONY: run test deps test-deps build build-all bench clean

run: build
	./$(BUILD_DIR)/panelwright

test: build-all
	ctest --test-dir $(BUILD_DIR) --output-on-failure --no-tests=error -j $(JOBS)

deps:
	bash scripts/install-deps.sh

test-deps:
	bash scripts/install-deps.sh --test

# The program only.
build: deps
	$(CONFIGURE)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target panelwright

# The program, the tests and the benchmarks.
build-all: test-deps
	$(CONFIGURE)
	cmake --build $(BUILD_DIR) -j $(JOBS)

bench: build-all
	bash scripts/run-benchmarks.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
