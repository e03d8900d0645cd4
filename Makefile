# The two commands of the README, and a few more for development.
# Each one installs what is missing first (quick when everything is there).
# `make run` installs only what building and running needs; the tests' and benchmarks' tools come
# with `make test` and `make bench` (the build then adds the tests, as their frameworks are there).
.PHONY: setup setup-run configure build run test desktop-test bench install uninstall package clean

JOBS ?= $(shell nproc)

setup:
	@bash scripts/setup.sh test

setup-run:
	@bash scripts/setup.sh run

configure:
	@cmake --preset default >/dev/null

build: setup-run
	@$(MAKE) --no-print-directory compile

# The build alone, after whichever setup the goal asked for.
.PHONY: compile
compile: configure
	@cmake --build --preset default -j $(JOBS)

run: build
	@bash scripts/run.sh

test: setup
	@$(MAKE) --no-print-directory compile
	@status=0; ctest --preset default -j $(JOBS) || status=$$?; bash scripts/desktoptests.sh note; exit $$status

# The tests on GNOME Shell and Plasma, with the packages they need (about 1.1 GB).
desktop-test:
	@bash scripts/desktoptests.sh

bench: setup
	@$(MAKE) --no-print-directory compile
	@bash scripts/bench.sh

# Installs into PREFIX (/usr/local unless given), with sudo when that is not writable.
PREFIX ?= /usr/local
SUDO = $(shell [ -w "$(PREFIX)" ] || [ "$$(id -u)" -eq 0 ] || echo sudo)

# CMake's own list, build/install_manifest.txt, is rewritten by every packaging run (with the
# package's paths), so the installed files are kept in a list of our own.
install: build
	@$(SUDO) cmake --install build --prefix "$(PREFIX)"
	@cp build/install_manifest.txt build/installed-files.txt

# Removes what the last `make install` put in place.
uninstall:
	@[ -f build/installed-files.txt ] || { echo "uninstall: nothing installed from this build"; exit 1; }
	@$(SUDO) xargs -d '\n' rm -fv < build/installed-files.txt
	@rm -f build/installed-files.txt

# build/tolvo_<version>_<arch>.deb
package: build
	@cmake --build --preset default --target package

clean:
	@rm -rf build build-debug
