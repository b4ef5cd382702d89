#!/usr/bin/env bash
# End to end on a real Samba server: tovagent captures live on the server
# side of the test bed's veth pair while smbclient and an impacket client
# work on the share at their own pace, over IPv4 and over IPv6 (no session waits for the agent), and
# systemd's stop (SIGTERM) ends it right after them; the data log and the
# JSON log are checked against the sessions signed in on the wire and what
# smbstatus showed during the run. The same traffic, recorded with tcpdump, is then replayed
# with tovreplay and a state timeline built from those smbstatus snapshots,
# less every session of one user, and the replay's records are compared with
# the live ones: the sessions the timeline misses are named from the wire,
# as the live agent names them.
#
#   e2e_scenarios.sh TOVAGENT TOVREPLAY
#
# Needs root and Samba's tools: without them skipped (exit 77), in CI failed.
# Set E2E_ARTIFACTS=DIR to keep the logs, capture and timeline of the run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
[ "$#" -eq 2 ] || { echo "usage: $0 TOVAGENT TOVREPLAY" >&2; exit 2; }
agent_bin="$(realpath "$1")"
replay_bin="$(realpath "$2")"
PY=/usr/bin/python3

# shellcheck source=tests/e2e/e2e_lib.sh
source "$here/e2e_lib.sh"
e2e_require ip smbd smbclient smbstatus testparm tcpdump "$PY"

tcpdump_pid='' poller_pid='' impacket_pid=''
cleanup() {
    local rc=$?
    set +e
    tb_sc_close
    [ -n "$poller_pid" ] && { touch "$work/polls.stop"; wait "$poller_pid"; }
    [ -n "$impacket_pid" ] && { kill "$impacket_pid" 2>/dev/null; wait "$impacket_pid"; }
    ab_stop_agent
    [ -n "$tcpdump_pid" ] && { kill -INT "$tcpdump_pid" 2>/dev/null; wait "$tcpdump_pid"; }
    if [ "$rc" -ne 0 ] && [ -d "${work:-}" ]; then
        echo "---- console of tovagent"; cat "$work/agent/console.txt"
        echo "---- data log"; cat "$work/agent/TOVagent.log"
        echo "---- error log (tail)"; tail -n 20 "$work/agent/TOVagentERR.log"
        echo "---- smbclient"; cat "$work"/sc*.log
        echo "---- impacket"; cat "$work/impacket.log"
    fi >&2 2>/dev/null
    if [ -n "${E2E_ARTIFACTS:-}" ] && [ -d "${work:-}" ]; then
        mkdir -p "$E2E_ARTIFACTS" && cp -r "$work"/. "$E2E_ARTIFACTS"/ && rm -f "$E2E_ARTIFACTS"/*/tov{agent,replay}
    fi
    tb_down
    exit "$rc"
}
TB_NO_TRAP=1
trap cleanup EXIT
trap 'exit 130' INT TERM

phase "test bed"
tb_up
work="$TB_DIR/e2e"
mkdir -p "$work"
cli2_ip="${TB_CLI_IP%.*}.3"
ab_add_client_address "$cli2_ip"

# A file that was on the share long before the run.
printf 'written before the run\n' >"$TB_SHARE/old.txt"
touch -d '5 days ago' "$TB_SHARE/old.txt"
chmod 0666 "$TB_SHARE/old.txt"
for f in new1:300 new2:9000 inner:20000 u1:500 u2:700 nested:1200; do
    head -c "${f#*:}" /dev/urandom >"$work/${f%:*}.bin"
done

ip netns exec "$TB_SRV_NS" tcpdump -i "$TB_SRV_IF" -s 65535 -U -n --immediate-mode -w "$work/veth.pcap" 2>"$work/tcpdump.err" &
tcpdump_pid=$!  # ip netns exec becomes tcpdump: the pid to signal
tb_wait_file "$work/veth.pcap" 20 || fail "tcpdump did not start"
"$PY" "$here/state_timeline.py" poll --out "$work/polls.jsonl" --stop "$work/polls.stop" -- \
    ip netns exec "$TB_SRV_NS" smbstatus -s "$TB_CONF" --json &
poller_pid=$!

phase "tovagent: AutoRun=1, no input, live capture on $TB_SRV_IF"
ab_start_agent "$agent_bin" "$work/agent" 4

# One smbclient command group at the client's own pace: nothing waits for
# the agent, and every session ends when its work is done.
sc_step() {
    local title="$1"; shift
    phase "$title"
    tb_sc "$@"
    tb_sc_sync
}
# Two smbclient sessions at once in one shell: tb_sc* drive the one named
# by TB_SC_FD and TB_SC_PID.
sc_save() { printf '%s:%s' "$TB_SC_FD" "$TB_SC_PID"; }
sc_use() { TB_SC_FD="${1%:*}" TB_SC_PID="${1#*:}"; }

comma_name='a file with spaces, and commas, too.txt'
tb_sc_open "$TB_USER1" "$work/sc1.log"
sc_step "listing of the share" 'ls'
sc_step "reading old.txt (last written 5 days ago)" "get old.txt $work/old.back"
sc_step "writing new.txt" "put $work/new1.bin new.txt"
sc_step "overwriting new.txt" "put $work/new2.bin new.txt"
sc_step "renaming new.txt to renamed.txt" 'rename new.txt renamed.txt'
sc_step "deleting renamed.txt" 'del renamed.txt'
sc_step "creating folder sub and sub/inner.txt" 'mkdir sub' "put $work/inner.bin sub/inner.txt"
sc_step "writing \"$comma_name\"" "put $work/u1.bin \"$comma_name\""
tb_sc_close

phase "two clients at once: $TB_USER1 (smbclient, $TB_CLI_IP) and $TB_USER2 (impacket, $cli2_ip)"
tb_sc_open "$TB_USER1" "$work/sc2.log"
tb_sc "put $work/u1.bin user1.txt"
# The impacket client holds the share's root folder open all along.
tb_impacket "$TB_USER2" --source "$cli2_ip" holddir . 0 put "$work/u2.bin" user2.txt \
    mkdir deep put "$work/nested.bin" deep/nested.txt mark "$work/i1" waitfor "$work/g1" \
    get user1.txt "$work/u1.back" >"$work/impacket.log" 2>&1 &
impacket_pid=$!
tb_sc_sync
tb_wait_file "$work/i1" 60 || fail "impacket client did not reach its first mark"
phase "two clients at once: each reads the other's file"
tb_sc "get user2.txt $work/u2.back"
tb_sc_sync
touch "$work/g1"
wait "$impacket_pid" || fail "impacket client failed: $(cat "$work/impacket.log")"
impacket_pid=''
tb_sc_close

phase "two users on one address at once: $TB_USER1 and $TB_USER2 (smbclient, $TB_CLI_IP)"
tb_sc_open "$TB_USER1" "$work/sc3.log"
sc_one="$(sc_save)"
tb_sc_open "$TB_USER2" "$work/sc4.log"
sc_two="$(sc_save)"
sc_use "$sc_one"; sc_step "$TB_USER1 writes same1.txt" "put $work/new1.bin same1.txt"
sc_use "$sc_two"; sc_step "$TB_USER2 writes same2.txt" "put $work/new2.bin same2.txt"
sc_use "$sc_one"; sc_step "$TB_USER1 reads same1.txt" "get same1.txt $work/same1.back"
sc_use "$sc_two"; sc_step "$TB_USER2 reads same2.txt" "get same2.txt $work/same2.back"
sc_use "$sc_one"; sc_step "$TB_USER1 writes sub/same1.txt" "put $work/nested.bin sub/same1.txt"
sc_use "$sc_two"; sc_step "$TB_USER2 writes deep/same2.txt" "put $work/inner.bin deep/same2.txt"
tb_sc_close
sc_use "$sc_one"; tb_sc_close

phase "an IPv6 client: $TB_USER1 (smbclient) and $TB_USER2 (impacket) from $TB_CLI_IP6 to $TB_SRV_IP6"
TB_SMB_SERVER="$TB_SRV_IP6"
tb_sc_open "$TB_USER1" "$work/sc5.log"
sc_step "$TB_USER1 writes v6one.txt over IPv6" "put $work/new1.bin v6one.txt"
sc_step "$TB_USER1 renames v6one.txt to v6renamed.txt over IPv6" 'rename v6one.txt v6renamed.txt'
tb_sc_close
tb_impacket "$TB_USER2" put "$work/u2.bin" v6two.txt get v6two.txt "$work/v6two.back" >"$work/impacket6.log" 2>&1 ||
    fail "impacket client over IPv6 failed: $(cat "$work/impacket6.log")"
TB_SMB_SERVER=

phase "SIGTERM to tovagent (pid $AB_AGENT_PID) right after the clients"
ab_stop_agent TERM || fail "tovagent did not end on SIGTERM"
kill -INT "$tcpdump_pid"; wait "$tcpdump_pid" || true; tcpdump_pid=''
touch "$work/polls.stop"; wait "$poller_pid"; poller_pid=''

for f in old.back:old.txt u1.back:user1.txt u2.back:user2.txt same1.back:same1.txt same2.back:same2.txt \
         v6two.back:v6two.txt; do
    cmp -s "$work/${f%:*}" "$TB_SHARE/${f#*:}" || fail "the client's copy of ${f#*:} differs from the file on the share"
done
if grep -h NT_STATUS "$work"/sc*.log; then fail "smbclient reported an error"; fi

phase "data log and JSON log of the live run"
# A file written once is New when its creation and its last write fall in
# one second, Write when the upload crossed into the next.
once='New|Write'
"$PY" "$here/datalog_check.py" live "$work/agent/TOVagent.log" "$work/polls.jsonl" \
    --json "$work/agent/TOVagent.json" --pcap "$work/veth.pcap" --errlog "$work/agent/TOVagentERR.log" \
    --share-dir "$TB_SHARE" --server "$TB_SRV_IP" --server "$TB_SRV_IP6" --share data --same-address "$TB_CLI_IP" \
    --expect "old.txt=$TB_USER1=View" --expect "new.txt=$TB_USER1" \
    --expect "renamed.txt=$TB_USER1=Rename" --expect "sub=$TB_USER1" --expect "sub/inner.txt=$TB_USER1=$once" \
    --expect "$comma_name=$TB_USER1=$once" \
    --expect "user1.txt=$TB_USER1" --expect "user2.txt=$TB_USER2" \
    --expect "user2.txt=$TB_USER1" --expect "user1.txt=$TB_USER2" \
    --expect "deep=$TB_USER2" --expect "deep/nested.txt=$TB_USER2=$once" \
    --expect "same1.txt=$TB_USER1" --expect "same2.txt=$TB_USER2" \
    --expect "sub/same1.txt=$TB_USER1=$once" --expect "deep/same2.txt=$TB_USER2=$once" \
    --expect "v6renamed.txt=$TB_USER1=Rename" --expect "v6two.txt=$TB_USER2"

phase "replay of the recorded traffic with a state timeline that misses $TB_USER2's sessions"
# Neither the sessions too short for any smbstatus poll nor those of the
# user left out are in the timeline: the replay names them from the wire,
# as the live agent does.
"$PY" "$here/state_timeline.py" build "$work/polls.jsonl" --leave-out "$TB_USER2" >"$work/timeline.json"
PYTHONPATH="$here" "$PY" -c 'import json, sys; from datalog_check import wire_sessions
listed = {(r["SessionId"], r["ClientComputerName"]) for r in json.load(open(sys.argv[1]))["sessions"]}
wire = {(sid, addr) for addr, _port, sid in wire_sessions(sys.argv[2])}
print(f"sessions on the wire: {len(wire)}, of them in the timeline: {len(wire & listed)}")
sys.exit(0 if wire - listed else "the timeline lists every session: nothing for the wire to name")' \
    "$work/timeline.json" "$work/veth.pcap"
mkdir -p "$work/replay"
cp "$replay_bin" "$work/replay/tovreplay"
printf '[Option]\nDBGmode=2\n[Server]\nSmbConfPath=%s\n' "$TB_CONF" >"$work/replay/TOVagent.ini"
# Client host names are looked up: replay where no lookup leaves the bed.
(cd "$work/replay" && tb_srv ./tovreplay --state "$work/timeline.json" "$work/veth.pcap" "$TB_SRV_IP" "$TB_SRV_IP6") \
    >"$work/replay/console.txt" 2>&1 || fail "tovreplay failed: $(tail -n 5 "$work/replay/console.txt")"
"$PY" "$here/datalog_check.py" compare "$work/agent/TOVagent.log" "$work/replay/TOVagent.log" \
    --share-dir "$TB_SHARE" --server "$TB_SRV_IP" --server "$TB_SRV_IP6" --share data \
    --stable old.txt sub/inner.txt deep/nested.txt "$comma_name" sub/same1.txt deep/same2.txt

# The IPv6 client's figures: its TREE_CONNECT and CREATE requests on the
# wire, and its records in each log.
v6_requests="$(PYTHONPATH="$here" "$PY" -c 'import collections, sys; from datalog_check import smb2_messages
n = collections.Counter(int.from_bytes(m[12:14], "little") for _, a, _, m in smb2_messages(sys.argv[1])
                        if a == sys.argv[2] and not m[16] & 1)
print(f"{n[3]} TREE_CONNECT and {n[5]} CREATE requests")' "$work/veth.pcap" "$TB_CLI_IP6")"
echo "IPv6 client $TB_CLI_IP6: $v6_requests; records: live $(grep -c ",$TB_CLI_IP6," "$work/agent/TOVagent.log")," \
     "replay $(grep -c ",$TB_CLI_IP6," "$work/replay/TOVagent.log")"

phase "end to end: OK"
