# The two commands of the README, and a few more for development.
# Each one installs what is missing first (quick when everything is there).
.PHONY: setup configure build run test bench clean

JOBS ?= $(shell nproc)

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake --preset default >/dev/null

build: configure
	@cmake --build --preset default -j $(JOBS)

run: build
	@bash scripts/run.sh

test: build
	@ctest --preset default -j $(JOBS)

bench: build
	@bash scripts/bench.sh

clean:
	@rm -rf build build-debug
