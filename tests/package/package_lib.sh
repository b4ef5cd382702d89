# Shared by the package tests. Source it; needs cpack and dpkg-deb.

pkg_log() { printf 'package-test: %s\n' "$*" >&2; }

# pkg_build_deb BUILD_DIR OUT_DIR -- builds the .deb of BUILD_DIR into OUT_DIR
# (the build folder itself gets nothing new) and prints its path.
pkg_build_deb() {
    local build="$1" out="$2"
    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.txt" 2>&1 || {
        pkg_log "cpack failed:"; cat "$out/cpack.txt" >&2; return 1
    }
    local debs=("$out"/*.deb)
    [ -f "${debs[0]}" ] || { pkg_log "cpack made no .deb"; return 1; }
    printf '%s\n' "${debs[0]}"
}

# A missing tool or root skips a package test here and fails it in CI.
# shellcheck source=tests/e2e/cannot_run.sh
source "$(dirname "${BASH_SOURCE[0]}")/../e2e/cannot_run.sh"

# pkg_need_tools TOOL... -- cannot_run when one is missing.
pkg_need_tools() { need_commands "$@"; }

pkg_fail() { pkg_log "FAIL: $*"; exit 1; }
