#!/usr/bin/env bash
# Builds everything and runs the whole test suite. The tests start their own
# throwaway PostgreSQL cluster and loopback servers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
cd build
status=0
ctest --output-on-failure -j "$(nproc)" "$@" || status=$?
# ctest prints no output of a skipped test: say why each one skipped.
awk '/^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); sub(/  # GetParam.*/, ""); name = $0; why = ""; grab = 0; next }
     /: Skipped$/ { grab = 1; next }
     /^\[  SKIPPED \]/ { grab = 0 }
     grab && NF { why = why (why == "" ? "" : " ") $0 }
     /^Skip regular expression found/ { printf "skipped: %s: %s\n", name, why }' Testing/Temporary/LastTest.log
exit "$status"
