#!/usr/bin/env bash
# End to end on libpcap's "any" adapter: the agent, set up with
# DeviceName=any, captures Linux cooked frames on every adapter of the
# server's namespace and takes every address of every adapter as the
# server's. A client over IPv4 and one over IPv6 each put, read and rename a
# file: each request has its record, with the user, the client's address
# and the server address it was sent to.
#
#   e2e_any_adapter.sh TOVAGENT
#
# Needs root and Samba's tools: without them skipped (exit 77), in CI failed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
[ "$#" -eq 1 ] || { echo "usage: $0 TOVAGENT" >&2; exit 2; }
agent_bin="$(realpath "$1")"
PY=/usr/bin/python3

# shellcheck source=tests/e2e/e2e_lib.sh
source "$here/e2e_lib.sh"
e2e_require ip smbd smbclient smbstatus testparm "$PY"

cleanup() {
    local rc=$?
    set +e
    tb_sc_close
    ab_stop_agent
    if [ "$rc" -ne 0 ] && [ -d "${work:-}" ]; then
        e2e_show_runs "$work/agent"
    fi
    tb_down
    exit "$rc"
}
TB_NO_TRAP=1
trap cleanup EXIT
trap 'exit 130' INT TERM

phase "test bed"
e2e_bed_up
for f in move4 move6; do printf '%s\n' "$f" >"$TB_SHARE/$f.txt"; done
chmod 0666 "$TB_SHARE"/*.txt

phase "tovagent on any"
AB_DEVICE_NAME=any ab_start_agent "$agent_bin" "$work/agent" 4
for address in "$TB_SRV_IP" "$TB_SRV_IP6"; do
    grep -qx "Select Address: $address" "$work/agent/console.txt" ||
        fail "device setup on any did not take $address"
done

# One held session per client, so that the server lists it while the agent
# decides its requests. Each command names a file of its own: a request is
# classified by its file's state when it is decided, after the client has
# gone on.
client_round() {
    local user="$1" n="$2"
    tb_sc_open "$user" "$work/sc$n.log"
    tb_sc_steps "put $work/upload.bin new$n.txt" "get old.txt $work/old$n.copy" \
        "rename move$n.txt renamed$n.txt" || fail "smbclient of $user stopped"
    ab_wait_idle 3 || fail "tovagent did not settle after $user's work"
    tb_sc_close
}
phase "a client over IPv4"
client_round "$TB_USER1" 4
phase "a client over IPv6"
TB_SMB_SERVER="$TB_SRV_IP6" client_round "$TB_USER2" 6
ab_stop_agent TERM || fail "tovagent did not stop on SIGTERM"

phase "records"
# FILE=KIND of USER from CLIENT to SERVER, each at least once.
"$PY" - "$work/agent/TOVagent.log" \
    "new4.txt=New=$TB_USER1=$TB_CLI_IP=$TB_SRV_IP" "old.txt=View=$TB_USER1=$TB_CLI_IP=$TB_SRV_IP" \
    "renamed4.txt=Rename=$TB_USER1=$TB_CLI_IP=$TB_SRV_IP" \
    "new6.txt=New=$TB_USER2=$TB_CLI_IP6=$TB_SRV_IP6" "old.txt=View=$TB_USER2=$TB_CLI_IP6=$TB_SRV_IP6" \
    "renamed6.txt=Rename=$TB_USER2=$TB_CLI_IP6=$TB_SRV_IP6" <<'PYEOF'
import csv, sys
with open(sys.argv[1], newline="") as f:
    rows = list(csv.reader(f))
missing = []
for want in sys.argv[2:]:
    name, kind, user, client, server = want.split("=")
    if not any(r[13] == kind and r[10] == user and r[7] == client and r[5] == server and
               r[14].replace("\\", "/").endswith(("/" + name, " >> " + name)) for r in rows if len(r) == 15):
        missing.append(want)
print(f"{len(rows)} records; missing: {missing or 'none'}")
sys.exit(1 if missing else 0)
PYEOF
echo "PASS: on any, both clients' requests have their records"
