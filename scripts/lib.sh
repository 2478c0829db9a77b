# Shared helpers for the project's scripts. Sourced, never run.
# shellcheck shell=bash

TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${DRELT_BUILD_DIR:-$TOP/build}

say() { printf 'drelt: %s\n' "$*" >&2; }
fail() { say "$*"; exit 1; }

need_root() {
    [ "$(id -u)" = 0 ] || fail "this step installs packages and must run as root (try: sudo $0)."
}

# Elapsed seconds since a `date +%s.%N` stamp, one decimal.
took() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
