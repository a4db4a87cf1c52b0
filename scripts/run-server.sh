#!/usr/bin/env bash
# Builds and starts the server. Without a reachable PostgreSQL it serves from an
# in-memory SQLite database.
set -euo pipefail
cd "$(dirname "$0")/.."
# A local .env with a fresh password pepper, written once: stored hashes verify
# only under the pepper they were made with, so an existing one is kept.
if ! grep -qs '^KORVI_PASSWORD_PEPPER=' .env; then
    pepper="$(set +o pipefail; head -c 4096 /dev/urandom | LC_ALL=C tr -dc 'a-z_' | head -c 10)"
    if [ -s .env ] && [ -n "$(tail -c 1 .env)" ]; then echo >> .env; fi
    (umask 077; printf 'KORVI_PASSWORD_PEPPER=:%s:\n' "$pepper" >> .env)
fi
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target korvi_server
exec ./build/korvi_server "$@"
