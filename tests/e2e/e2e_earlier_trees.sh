#!/usr/bin/env bash
# End to end on a real Samba server: a client connected its session and its
# tree before the agent started, and goes on working. The agent learns the
# tree from smbstatus's tree connects: every later CREATE and rename has its
# record with the share's folder, the file and its kind, and no Connect line
# is made up for the connect it never saw. Twice: the agent started while the
# client holds on, then stopped with SIGTERM and started again (a service
# restart) while the client still holds on.
#
#   e2e_earlier_trees.sh TOVAGENT
#
# Needs root and Samba's tools: without them skipped (exit 77), in CI failed.
# Set E2E_ARTIFACTS=DIR to keep the logs and the capture of the run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
[ "$#" -eq 1 ] || { echo "usage: $0 TOVAGENT" >&2; exit 2; }
agent_bin="$(realpath "$1")"
PY=/usr/bin/python3

# shellcheck source=tests/e2e/e2e_lib.sh
source "$here/e2e_lib.sh"
e2e_require ip smbd smbclient smbstatus testparm tcpdump "$PY"

tcpdump_pid=''
cleanup() {
    local rc=$?
    set +e
    tb_sc_close
    ab_stop_agent
    [ -n "$tcpdump_pid" ] && { kill -INT "$tcpdump_pid" 2>/dev/null; wait "$tcpdump_pid"; }
    if [ "$rc" -ne 0 ] && [ -d "${work:-}" ]; then
        e2e_show_runs "$work"/agent*
        echo "---- smbclient"; cat "$work/sc.log"
    fi >&2 2>/dev/null
    if [ -n "${E2E_ARTIFACTS:-}" ] && [ -d "${work:-}" ]; then
        mkdir -p "$E2E_ARTIFACTS" && cp -r "$work"/. "$E2E_ARTIFACTS"/ && rm -f "$E2E_ARTIFACTS"/*/tovagent
    fi
    tb_down
    exit "$rc"
}
TB_NO_TRAP=1
trap cleanup EXIT
trap 'exit 130' INT TERM

phase "test bed"
e2e_bed_up
for f in move1 gone1 move2 gone2; do
    printf '%s\n' "$f" >"$TB_SHARE/$f.txt"
    chmod 0666 "$TB_SHARE/$f.txt"
done

ip netns exec "$TB_SRV_NS" tcpdump -i "$TB_SRV_IF" -s 65535 -U -n --immediate-mode -w "$work/veth.pcap" 2>"$work/tcpdump.err" &
tcpdump_pid=$!  # ip netns exec becomes tcpdump: the pid to signal
tb_wait_file "$work/veth.pcap" 20 || fail "tcpdump did not start"

phase "smbclient connects its session and tree, and holds them"
tb_sc_open "$TB_USER1" "$work/sc.log"
tb_sc 'ls'
tb_sc_sync || fail "smbclient did not connect"
tb_smbstatus --json >"$work/smbstatus.json"
"$PY" -c 'import json, sys; sys.exit(not json.load(open(sys.argv[1])).get("tcons"))' "$work/smbstatus.json" ||
    fail "smbstatus lists no tree connect of the held session"

# The client's work after each start of the agent, and its check.
agent_round() {
    local run="$1" n="$2" started
    phase "tovagent started while the tree is held ($run)"
    ab_start_agent "$agent_bin" "$work/$run" 4
    started="$(date +%s.%N)"
    # Each command names a file of its own: a request is classified by its
    # file's state when it is decided, after the client has gone on: a put
    # is Write when its data lands in the second after its creation.
    tb_sc_steps "put $work/upload.bin new$n.txt" "get old.txt $work/old$n.copy" \
        "rename move$n.txt renamed$n.txt" "del gone$n.txt" || fail "smbclient stopped"
    # The agent, not the client, is given the time to read what was sent.
    ab_wait_idle 3 || fail "tovagent did not settle after the client's work"
    ab_stop_agent TERM || fail "tovagent did not stop on SIGTERM"
    # The capture must hold the last request before it is read.
    tb_sc_sync
    phase "records of $run"
    "$PY" "$here/datalog_check.py" held "$work/$run/TOVagent.log" --pcap "$work/veth.pcap" --after "$started" \
        --user "$TB_USER1" --share-dir "$TB_SHARE" --server "$TB_SRV_IP" --share data \
        --expect "new$n.txt=New|Write" --expect "old.txt=View" --expect "renamed$n.txt=Rename" \
        --expect "gone$n.txt=Delete" || fail "records of $run"
    ! grep -q 'trees of unknown shares' "$work/$run/TOVagentERR.log" ||
        fail "$run counted requests on trees of unknown shares"
}

agent_round agent1 1
agent_round agent2 2
tb_sc_close
echo "PASS: every request on the tree connected before the agent started has its record"
