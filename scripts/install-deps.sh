#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need. Idempotent and quick
# when everything is already there.
set -euo pipefail

packages=(
  g++ cmake pkg-config make
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libnghttp2-dev libcurl4-openssl-dev libsqlcipher-dev libspdlog-dev
  libpq-dev postgresql-15 zlib1g-dev libbrotli-dev libssl-dev libicu-dev libidn2-dev
  libgtest-dev libgmock-dev googletest
  # commands the tests and scripts call: nghttp/h2load, openssl, curl, python3;
  # initdb, pg_ctl and psql come with postgresql-15
  nghttp2-client openssl curl python3
  # the code-snippet test runs what it generates: node with axios, Python
  # with requests and httpx, go vet
  nodejs node-axios python3-requests python3-httpx golang-go
)
if [ "${WITH_FUZZ:-0}" = 1 ]; then
  # clang-14 alone does not pull the libFuzzer and sanitizer runtimes
  packages+=(clang-14 libfuzzer-14-dev libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
