#!/usr/bin/env bash
# Builds and starts the server. Without a reachable PostgreSQL it serves from an
# in-memory SQLite database.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target korvi_server
exec ./build/korvi_server "$@"
