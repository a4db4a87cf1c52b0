#!/usr/bin/env bash
# Builds and runs the code-failure benchmark (Release): the cost of one wrong
# guess with 1,000 to 1,000,000 codes counted.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${BENCH_BUILD_DIR:-build-bench}"
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Release -DKORVI_BUILD_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$out" -j 6 --target otp_failures_bench >/dev/null
taskset -c "${SERVER_CPUS:-8}" "$out/bench/otp_failures_bench"
