#!/usr/bin/env bash
# Builds everything and runs the whole test suite. The tests start their own
# throwaway PostgreSQL cluster and loopback servers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
cd build
ctest --output-on-failure -j "$(nproc)" "$@"
