#!/usr/bin/env bash
# Builds and runs the request-decoding benchmark (Release) next to Boost.JSON.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${BENCH_BUILD_DIR:-build-bench}"
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Release -DKORVI_BUILD_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$out" -j 6 --target json_decode_bench >/dev/null
"$out/bench/json_decode_bench"
