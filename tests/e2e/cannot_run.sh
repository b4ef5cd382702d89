# shellcheck shell=bash
# What a test does when this machine lacks a tool or root. Source it.
#
# On a developer's machine the test is skipped (exit 77, ctest's
# SKIP_RETURN_CODE). CI (CI=true) installs every tool with
# scripts/install-deps.sh and runs the suite as root, so there the same gap
# means a broken install step: the test fails (exit 1) instead of letting the
# suite pass without it.

# in_ci: true when the environment says it is CI.
in_ci() {
    case "${CI:-}" in
        true | TRUE | True | 1 | yes) return 0 ;;
        *) return 1 ;;
    esac
}

# cannot_run REASON...: skips the test here, fails it in CI.
cannot_run() {
    if in_ci; then
        echo "FAIL: $* (CI=true: CI installs every tool and runs as root, so this test may not be skipped there)" >&2
        exit 1
    fi
    echo "SKIP: $*" >&2
    exit 77
}

# need_root WHY: cannot_run unless this is root.
need_root() {
    [ "$(id -u)" -eq 0 ] || cannot_run "needs root ($*)"
}

# need_commands CMD...: cannot_run unless each CMD is found (a name on PATH
# or an executable path).
need_commands() {
    local cmd
    for cmd in "$@"; do
        command -v "$cmd" >/dev/null 2>&1 || cannot_run "$cmd missing"
    done
}
