#!/usr/bin/env bash
# Self-test of the Samba test bed: bring it up, round-trip a file through
# smbd with smbclient, check smbstatus sees the client's session while it
# is open, tear down and check nothing is left.  Needs root.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/e2e/testbed.sh
source "$here/testbed.sh"

fail() { echo "FAIL: $*" >&2; exit 1; }

# shellcheck source=tests/e2e/cannot_run.sh
source "$here/cannot_run.sh"
need_root "network namespaces and a private smbd"
need_commands ip smbd smbpasswd smbclient smbstatus useradd setsid /usr/bin/python3

tb_up
work="$TB_DIR/selftest"
mkdir -p "$work"
head -c 70000 /dev/urandom >"$work/up.bin"

tb_smbclient "$TB_USER1" "put $work/up.bin rt.bin" "get rt.bin $work/down.bin" >/dev/null 2>&1 ||
    fail "smbclient put/get"
cmp -s "$work/up.bin" "$work/down.bin" || fail "round-trip content differs"
cmp -s "$work/up.bin" "$TB_SHARE/rt.bin" || fail "file on the share differs"
[ "$(stat -c %U "$TB_SHARE/rt.bin")" = "$TB_USER1" ] || fail "file not owned by $TB_USER1"

# Keep a session open (smbclient waits on its stdin) while smbstatus looks.
{ sleep 4; } | tb_smbclient_stdin "$TB_USER2" >/dev/null 2>&1 &
holder=$!
json=
for _ in $(seq 1 30); do
    json="$(tb_smbstatus --json 2>/dev/null)" || true
    if printf '%s' "$json" | /usr/bin/python3 -c '
import json, sys
st = json.load(sys.stdin)
ok = [s for s in st.get("sessions", {}).values()
      if s["remote_machine"] == sys.argv[1] and s["username"] == sys.argv[2]]
sys.exit(0 if ok else 1)' "$TB_CLI_IP" "$TB_USER2" 2>/dev/null; then
        found=1
        break
    fi
    sleep 0.1
done
wait "$holder" || true
[ -n "${found:-}" ] || { echo "$json" >&2; fail "no smbstatus session from $TB_CLI_IP as $TB_USER2"; }

srv_ns="$TB_SRV_NS" cli_ns="$TB_CLI_NS" dir="$TB_DIR"
tb_down
trap - EXIT INT TERM
if ip netns list | grep -qwE "$srv_ns|$cli_ns"; then fail "namespace left behind"; fi
[ ! -e "$dir" ] || fail "temp folder left behind"
echo "testbed selftest: OK"
