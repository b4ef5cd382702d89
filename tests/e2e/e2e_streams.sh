#!/usr/bin/env bash
# End to end on the test bed for what clients put on the wire beyond one
# request per segment: tovagent captures live while
#   1. one signed session sends its requests in batches without waiting
#      (several messages per segment, messages over two segments) and
#      renames with CREATE + SET_INFO + CLOSE compounds (parallel_client.py);
#   2. a client with a session forges a CREATE on a SYN to port 80 and in a
#      non-first IPv4 fragment (spoof.py), between two real uploads;
#   3. smbclient asks for encryption (--client-protection=encrypt) and uploads a file.
# The requests tshark finds in the recording are then checked against the
# data log of the live run and of a replay of the recording with a state
# timeline (streams_check.py).
#
#   e2e_streams.sh TOVAGENT TOVREPLAY
#
# Needs root, Samba's tools, tshark and impacket: without them skipped
# (exit 77), in CI failed. Set E2E_ARTIFACTS=DIR to keep the logs and the capture.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
[ "$#" -eq 2 ] || { echo "usage: $0 TOVAGENT TOVREPLAY" >&2; exit 2; }
agent_bin="$(realpath "$1")"
replay_bin="$(realpath "$2")"
PY=/usr/bin/python3

# shellcheck source=tests/e2e/e2e_lib.sh
source "$here/e2e_lib.sh"
e2e_require ip smbd smbclient smbstatus testparm tcpdump tshark "$PY"

tcpdump_pid='' poller_pid=''
cleanup() {
    local rc=$?
    set +e
    tb_sc_close
    [ -n "$poller_pid" ] && { touch "$work/polls.stop"; wait "$poller_pid"; }
    ab_stop_agent
    [ -n "$tcpdump_pid" ] && { kill -INT "$tcpdump_pid" 2>/dev/null; wait "$tcpdump_pid"; }
    if [ "$rc" -ne 0 ] && [ -d "${work:-}" ]; then
        echo "---- console of tovagent"; cat "$work/agent/console.txt"
        echo "---- error log (tail)"; tail -n 20 "$work/agent/TOVagentERR.log"
        echo "---- clients"; cat "$work"/*.out "$work"/sc*.log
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
# A smbclient that has died must not take the clean-up with it.
trap 'exit 141' PIPE

# A client of ours in the client namespace; its session ends when its work
# ends, whatever the agent has decided by then.
run_client() {
    local name="$1"; shift
    tb_cli "$PY" "$here/$name.py" --server "$TB_SRV_IP" --user "$TB_USER1" --password "$TB_PASS1" \
        "$@" >"$work/$name.out" 2>&1 ||
        fail "$name.py failed: $(tail -n 5 "$work/$name.out")"
}

phase "test bed"
tb_up
work="$TB_DIR/streams"
mkdir -p "$work"
# Clients sign, as Windows and Linux clients do: this run's own smb.conf
# requires it (the bed leaves signing to the client).
sed -i 's/^ *server smb encrypt = off$/&\n    server signing = mandatory/' "$TB_CONF"
kill -HUP "$TB_SMBD_PID"

ip netns exec "$TB_SRV_NS" tcpdump -i "$TB_SRV_IF" -s 65535 -U -n --immediate-mode -w "$work/veth.pcap" 2>"$work/tcpdump.err" &
tcpdump_pid=$!
tb_wait_file "$work/veth.pcap" 20 || fail "tcpdump did not start"
"$PY" "$here/state_timeline.py" poll --out "$work/polls.jsonl" --stop "$work/polls.stop" -- \
    ip netns exec "$TB_SRV_NS" smbstatus -s "$TB_CONF" --json &
poller_pid=$!

phase "tovagent: live capture on $TB_SRV_IF"
ab_start_agent "$agent_bin" "$work/agent" 4

phase "one session, 16 writers: 50 files written, 8 renamed by compounds, all removed"
run_client parallel_client --files 50 --writers 16 --renames 8
grep -q '"signing": true' "$work/parallel_client.out" || fail "parallel_client.py did not sign its requests"

phase "forged CREATE of payroll.xlsx on a SYN to port 80 and in a non-first fragment"
run_client spoof --name payroll.xlsx

phase "smbclient --client-protection=encrypt: an encrypted session uploads secret.txt"
# The bed turns encryption off; this run's own smb.conf offers it again.
sed -i 's/^\( *server smb encrypt =\).*/\1 if_required/' "$TB_CONF"
kill -HUP "$TB_SMBD_PID"
printf 'not for the audit\n' >"$work/secret.txt"
TB_SMBCLIENT_OPTS=(--client-protection=encrypt)
# smbd reloads its configuration on its own time: a client that comes
# before that is refused and tries again.
tries=0
until tb_smbclient "$TB_USER1" "put $work/secret.txt secret.txt" >"$work/sc-encrypted.log" 2>&1; do
    [ $((tries += 1)) -lt 20 ] || fail "smbclient --client-protection=encrypt failed: $(cat "$work/sc-encrypted.log")"
    sleep 0.5
done
TB_SMBCLIENT_OPTS=()
[ -e "$TB_SHARE/secret.txt" ] || fail "smbclient did not write secret.txt: $(cat "$work/sc-encrypted.log")"

phase "SIGTERM to tovagent (pid $AB_AGENT_PID), right after the clients"
ab_stop_agent TERM || fail "tovagent did not end on SIGTERM"
# tcpdump writes what it has read so far: the recording is whole once it
# has stopped growing for a second.
size=-1
until [ "$size" = "$(stat -c %s "$work/veth.pcap")" ]; do size="$(stat -c %s "$work/veth.pcap")"; sleep 1; done
kill -INT "$tcpdump_pid"; wait "$tcpdump_pid" || true; tcpdump_pid=''
touch "$work/polls.stop"; wait "$poller_pid"; poller_pid=''

phase "requests on the wire"
"$PY" "$here/streams_check.py" wire "$work/veth.pcap" --server "$TB_SRV_IP" >"$work/wire.json" ||
    fail "tshark could not read the recording"

check() {
    local dir="$1"; shift
    "$PY" "$here/streams_check.py" check "$work/wire.json" "$dir/TOVagent.log" "$dir/TOVagentERR.log" \
        --user "$TB_USER1" --absent payroll.xlsx --absent secret.txt --expect before.txt --expect after.txt "$@"
}
phase "data log of the live run"
check "$work/agent" --warn-user

# The replay knows users from the state timeline, which may have missed the
# short encrypted session: its Warn line is checked without the user.
phase "replay of the recording with a state timeline"
"$PY" "$here/state_timeline.py" build "$work/polls.jsonl" --wire "$work/veth.pcap" >"$work/timeline.json"
mkdir -p "$work/replay"
cp "$replay_bin" "$work/replay/tovreplay"
printf '[Option]\nDBGmode=2\n[Server]\nSmbConfPath=%s\n' "$TB_CONF" >"$work/replay/TOVagent.ini"
(cd "$work/replay" && tb_srv ./tovreplay --state "$work/timeline.json" "$work/veth.pcap" "$TB_SRV_IP") \
    >"$work/replay/console.txt" 2>&1 || fail "tovreplay failed: $(tail -n 5 "$work/replay/console.txt")"
check "$work/replay"

phase "streams end to end: OK"
