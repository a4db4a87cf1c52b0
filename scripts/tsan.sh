#!/usr/bin/env bash
# Builds the storage tests with ThreadSanitizer (build-tsan) and runs those of
# the PostgreSQL pool, the cloud mirror queue and the two-engine store, where
# statements of tasks on many threads share connections. Any report fails.
# JOBS sets the build's parallelism (all CPUs).
set -euo pipefail
cd "$(dirname "$0")/.."
out="${TSAN_BUILD_DIR:-build-tsan}"
flags="-fsanitize=thread"
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$out" -j "${JOBS:-$(nproc)}" --target test_db
TSAN_OPTIONS="halt_on_error=1 exitcode=66 ${TSAN_OPTIONS:-}" \
  "$out/tests/test_db" --gtest_filter='Postgres*:MirrorQueue*:Store*'
