#!/usr/bin/env bash
# End to end: a client on the file server itself (a backup job to
# localhost, a script on the server) connects to 127.0.0.1 and to the
# server's own address. Both ends of its connections are the server's
# addresses; the agent must still tell the client from the server by the
# server's port. Live, with the agent on the `any` adapter (every address
# of the machine is the server's), and replayed from the loopback capture
# with both addresses as the server's: every CREATE and rename of the
# client has its record, with the client's user.
#
#   e2e_local_client.sh TOVAGENT TOVREPLAY
#
# Needs root and Samba's tools: without them skipped (exit 77), in CI failed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
[ "$#" -eq 2 ] || { echo "usage: $0 TOVAGENT TOVREPLAY" >&2; exit 2; }
agent_bin="$(realpath "$1")"
replay_bin="$(realpath "$2")"
PY=/usr/bin/python3

# shellcheck source=tests/e2e/e2e_lib.sh
source "$here/e2e_lib.sh"
e2e_require ip smbd smbclient smbstatus testparm tcpdump "$PY"

tcpdump_pid=''
cleanup() {
    local rc=$?
    set +e
    ab_stop_agent
    [ -n "$tcpdump_pid" ] && { kill -INT "$tcpdump_pid" 2>/dev/null; wait "$tcpdump_pid"; }
    if [ "$rc" -ne 0 ] && [ -d "${work:-}" ]; then
        e2e_show_runs "$work/agent" "$work/replay"
        cat "$work"/sc*.log >&2
    fi
    tb_down
    exit "$rc"
}
TB_NO_TRAP=1
trap cleanup EXIT
trap 'exit 130' INT TERM

# smbclient inside the server's own namespace, to HOST.
local_smbclient() {
    local host="$1" log="$2"; shift 2
    tb_srv smbclient "//$host/data" -s "$TB_CLIENT_CONF" -U "$TB_USER1%$TB_PASS1" -m SMB3 \
        -c "$(IFS=';'; printf '%s' "$*")" >"$log" 2>&1 || fail "smbclient to $host failed: $(cat "$log")"
    ! grep -q NT_STATUS "$log" || fail "smbclient to $host reported an error: $(cat "$log")"
}

# "CREATES RENAMES RECORDS USERS": the client's CREATE requests that name a
# file and its renames on the wire, and its file-level records in LOG with
# the number of those naming USER.
requests_and_records() {
    PYTHONPATH="$here" "$PY" - "$@" <<'EOF'
import csv, os, struct, sys
from datalog_check import smb2_messages
pcap, client, log, user = sys.argv[1:5]
creates = renames = 0
for _, address, _, m in smb2_messages(pcap):
    if address != client or m[16] & 1:
        continue
    command = int.from_bytes(m[12:14], "little")
    if command == 5 and struct.unpack_from("<H", m, 64 + 46)[0] > 0:
        creates += 1
    elif command == 0x11 and m[64 + 2] == 1 and m[64 + 3] == 10:
        renames += 1
lines = csv.reader(open(log, newline="")) if os.path.exists(log) else []
rows = [r for r in lines if r[1] == "Access" and r[7] == client and r[13]]
print(creates, renames, len(rows), sum(r[10] == user for r in rows))
EOF
}

# Every request has its record: a rename gives two (the CREATE that opens
# the file for it, and the rename itself), a CREATE one.
check_records() {
    local what="$1" client="$2" log="$3" creates renames records named
    read -r creates renames records named < <(requests_and_records "$work/lo.pcap" "$client" "$log" "$TB_USER1")
    echo "$what, client $client: $creates CREATE and $renames rename requests; $records file-level records, $named of $TB_USER1"
    [ "$creates" -gt 0 ] || fail "$what: no CREATE of $client on the wire"
    [ "$records" -eq $((creates + renames)) ] || fail "$what: $records records for $creates CREATE and $renames renames"
    [ "$named" -eq "$records" ] || fail "$what: $((records - named)) records of $client without $TB_USER1"
    grep -q ",Connect,.*,$client,.*,$TB_USER1," "$log" || fail "$what: no Connect line of $client"
}

phase "test bed"
e2e_bed_up

ip netns exec "$TB_SRV_NS" tcpdump -i lo -s 65535 -U -n --immediate-mode -w "$work/lo.pcap" 'tcp port 445' 2>"$work/tcpdump.err" &
tcpdump_pid=$!  # ip netns exec becomes tcpdump: the pid to signal
tb_wait_file "$work/lo.pcap" 20 || fail "tcpdump did not start"

phase "tovagent on the any adapter"
AB_DEVICE_NAME=any ab_start_agent "$agent_bin" "$work/agent" 4

phase "a client on the server: to 127.0.0.1, then to the server's own address $TB_SRV_IP"
local_smbclient 127.0.0.1 "$work/sc1.log" "put $work/upload.bin local1.txt" 'rename local1.txt local2.txt' \
    "get old.txt $work/old.copy"
local_smbclient "$TB_SRV_IP" "$work/sc2.log" "put $work/upload.bin own1.txt" "get own1.txt $work/own1.copy"
ab_wait_idle 3 || fail "tovagent did not settle after the client's work"
ab_stop_agent TERM || fail "tovagent did not stop on SIGTERM"
kill -INT "$tcpdump_pid"; wait "$tcpdump_pid" || true; tcpdump_pid=''

phase "records of the live run"
check_records "live" 127.0.0.1 "$work/agent/TOVagent.log"
check_records "live" "$TB_SRV_IP" "$work/agent/TOVagent.log"

phase "replay of the loopback capture, both addresses the server's"
mkdir -p "$work/replay"
cp "$replay_bin" "$work/replay/tovreplay"
printf '[Option]\nDBGmode=2\n[Server]\nSmbConfPath=%s\n' "$TB_CONF" >"$work/replay/TOVagent.ini"
(cd "$work/replay" && tb_srv ./tovreplay "$work/lo.pcap" 127.0.0.1 "$TB_SRV_IP") >"$work/replay/console.txt" 2>&1 ||
    fail "tovreplay failed: $(tail -n 5 "$work/replay/console.txt")"
check_records "replay" 127.0.0.1 "$work/replay/TOVagent.log"
check_records "replay" "$TB_SRV_IP" "$work/replay/TOVagent.log"
! grep -q 'segments of connections not followed\|segments between two SMB ports' "$work/replay/TOVagentERR.log" ||
    fail "the replay gave up segments: $(grep 'not acted on' "$work/replay/TOVagentERR.log")"

phase "end to end: OK"
