#!/usr/bin/env bash
# What `make run` starts once the build is done.
set -euo pipefail
cd "$(dirname "$0")/.."
exec build/src/app/tolvo-demo
