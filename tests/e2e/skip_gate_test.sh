#!/usr/bin/env bash
# Every test script that can skip (exit 77) fails instead when CI=true: run
# each one where it cannot run (an `id` that says "not root", or a PATH
# without its tools) and check the exit status and message, in CI and
# outside it. Nothing past a script's first check runs: each stops there.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tests="$(cd "$here/.." && pwd)"

work="$(mktemp -d /tmp/tovgate.XXXXXX)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Not root: an `id` ahead of the real one on PATH.
mkdir -p "$work/notroot" "$work/bare"
# shellcheck disable=SC2016  # the fake's own "$1" and "$@"
printf '#!/bin/sh\n[ "$1" = -u ] && { echo 1000; exit 0; }\nexec /usr/bin/id "$@"\n' >"$work/notroot/id"
chmod +x "$work/notroot/id"
# No tools at all: a PATH holding only what the scripts run before their
# first check.
for tool in dirname id; do ln -s "$(command -v "$tool")" "$work/bare/$tool"; done
mkdir -p "$work/build"
timeout_bin="$(command -v timeout)"

# check NAME notroot|bare REASON SCRIPT ARGS...: exit 1 and a FAIL line naming
# REASON with CI=true, exit 77 and a SKIP line without CI.
check() {
    local name=$1 path=$2 reason=$3
    shift 3
    local env_path
    if [ "$path" = bare ]; then env_path="$work/bare"; else env_path="$work/notroot:$PATH"; fi
    local ci status out
    for ci in true ""; do
        status=0
        out="$(env -u CI ${ci:+CI=$ci} PATH="$env_path" "$timeout_bin" 30 /bin/bash "$@" 2>&1)" || status=$?
        if [ -n "$ci" ]; then
            [ "$status" -eq 1 ] || fail "$name with CI=true: exit $status, not 1: $out"
            grep -q "^FAIL: .*$reason" <<<"$out" || fail "$name with CI=true: no FAIL line naming '$reason': $out"
        else
            [ "$status" -eq 77 ] || fail "$name outside CI: exit $status, not 77: $out"
            grep -q "^SKIP: .*$reason" <<<"$out" || fail "$name outside CI: no SKIP line naming '$reason': $out"
        fi
    done
}

check SambaLiveState notroot "needs root" "$tests/e2e/samba_state_test.sh" /nonexistent/probe
check TestbedSelftest notroot "needs root" "$tests/e2e/testbed_selftest.sh"
check Scenarios notroot "needs root" "$tests/e2e/e2e_scenarios.sh" /bin/true /bin/true
check Streams notroot "needs root" "$tests/e2e/e2e_streams.sh" /bin/true /bin/true
check Encrypted notroot "needs root" "$tests/e2e/e2e_encrypted.sh" /bin/true /bin/true
check Kerberos notroot "needs root" "$tests/e2e/e2e_kerberos.sh" /bin/true /bin/true
check EarlierTrees notroot "needs root" "$tests/e2e/e2e_earlier_trees.sh" /bin/true
check AnyAdapter notroot "needs root" "$tests/e2e/e2e_any_adapter.sh" /bin/true
check Collector notroot "needs root" "$tests/e2e/collector_test.sh" /bin/true
check Alert notroot "needs root" "$tests/e2e/e2e_alert.sh" /bin/true /bin/true
check PackagedAgent notroot "needs root" "$tests/package/package_run_test.sh" "$work/build"
check InstallDeps notroot "needs root" "$tests/package/install_deps_test.sh"
check Deb bare "cpack missing" "$tests/package/package_contents_test.sh" "$work/build"
check Report bare "chromium missing" "$tests/package/report_test.sh"

# The gate itself: which values of CI count, and that a present tool passes.
gate() {
    local ci=$1 want=$2
    local status=0
    # shellcheck disable=SC2016  # expanded by the inner shell
    env -u CI ${ci:+CI=$ci} /bin/bash -c 'source "$1"; need_commands bash; need_commands /nonexistent/tool; exit 0' \
        _ "$here/cannot_run.sh" >/dev/null 2>&1 || status=$?
    [ "$status" -eq "$want" ] || fail "CI='$ci': exit $status, not $want"
}
gate true 1
gate 1 1
gate "" 77
gate false 77

if [ "$failures" -ne 0 ]; then
    echo "$failures failures" >&2
    exit 1
fi
echo "ok: every skip is a failure with CI=true"
