# Shared helpers for the project's scripts. Sourced, never run.
# shellcheck shell=bash

TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${DRELT_BUILD_DIR:-$TOP/build}
# The build precompiles headers (cmake/pch.cmake): ccache hits on units that use one only when it leaves
# out the header's macros and times from the match.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}

say() { printf 'drelt: %s\n' "$*" >&2; }
fail() { say "$*"; exit 1; }

need_root() {
    [ "$(id -u)" = 0 ] || fail "this step installs packages and must run as root (try: sudo $0)."
}

# Elapsed seconds since a `date +%s.%N` stamp, one decimal.
took() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

# The npm packages (Element Call for the call window, the test tools), reinstalled only when the lock file
# changed.
npm_packages() {
    [ -f "$TOP/package-lock.json" ] || return 0
    local stamp_file=$TOP/node_modules/.drelt-lock.sha256 want
    want=$(sha256sum "$TOP/package-lock.json" | cut -d' ' -f1)
    [ "$(cat "$stamp_file" 2>/dev/null)" = "$want" ] && return 0
    say "installing npm packages (npm ci)"
    (cd "$TOP" && npm ci --no-audit --no-fund --loglevel=error) ||
        fail "installing the npm packages failed (is the npm registry reachable?)."
    echo "$want" > "$stamp_file"
}
