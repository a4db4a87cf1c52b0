#!/usr/bin/env bash
# Builds the request-decoder fuzz target with clang-14, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs it on the checked-in
# seed corpus for a bounded time (seconds, default 60). Needs the packages that
# `WITH_FUZZ=1 scripts/install-deps.sh` installs.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
out="${FUZZ_BUILD_DIR:-build-fuzz}"
mkdir -p "$out"

sources=(fuzz/decode_fuzzer.cpp src/json/decode_fault.cpp src/json/reader.cpp src/json/writer.cpp src/models/decode.cpp
         src/models/query.cpp src/models/dto/*.cpp)
clang++-14 -std=c++20 -O1 -g -Isrc \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
  "${sources[@]}" -o "$out/decode_fuzzer"

# New inputs go to a scratch corpus; the checked-in seeds stay as they are.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$out/decode_fuzzer" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 \
  -max_len=4096 -dict=fuzz/json.dict -print_final_stats=1 "$work" fuzz/corpus
