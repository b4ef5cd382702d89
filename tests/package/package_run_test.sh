#!/usr/bin/env bash
# The package gives a runnable agent: unpacked into a scratch root, its
# settings adapted only where the scratch paths and the test bed differ from
# a server (adapter, smb.conf, log folder), started with no input inside the
# bed's server namespace, it logs a client's upload and stops on SIGTERM,
# systemd's stop signal. Then a client holds its tree while the agent is
# started, stopped and started again as its unit would restart it.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/package_lib.sh"
build="$(cd "$1" && pwd)"
need_root "the test bed"
pkg_need_tools cpack dpkg-deb ip smbd smbpasswd smbclient smbstatus testparm useradd setsid tcpdump

source "$here/../e2e/testbed.sh"
work="$(mktemp -d /tmp/tovpkgrun.XXXXXX)"
agent_pid= tcpdump_pid=
cleanup() {
    local rc=$?
    if [ "$rc" -ne 0 ] && [ -d "${logs:-}" ]; then
        echo "---- error log of the agent (tail)"; tail -n 30 "$logs/TOVagentERR.log"
    fi >&2 2>/dev/null
    if [ -n "$agent_pid" ]; then kill -KILL "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true; fi
    if [ -n "$tcpdump_pid" ]; then kill -INT "$tcpdump_pid" 2>/dev/null || true; wait "$tcpdump_pid" 2>/dev/null || true; fi
    tb_sc_close
    tb_down
    rm -rf "$work"
    exit "$rc"
}
TB_NO_TRAP=1
trap cleanup EXIT
tb_up

deb="$(pkg_build_deb "$build" "$work")"
root="$work/root"
dpkg-deb -x "$deb" "$root"
logs="$work/log"
mkdir -p "$logs"

ini="$root/opt/tovagent/TOVagent.ini"
sed -i -e "s|^DeviceName=.*|DeviceName=$TB_SRV_IF|" \
       -e "s|^SmbConfPath=.*|SmbConfPath=$TB_CONF|" \
       -e "s|/var/log/tovagent/|$logs/|" \
       -e "s|/var/lib/prometheus/node-exporter/|$work/metrics/|" \
       -e "s|^PCAP_ReadTimeout=.*|PCAP_ReadTimeout=100|" "$ini"
grep -qxF "DeviceName=$TB_SRV_IF" "$ini" || pkg_fail "the packaged settings have no DeviceName line"

# As the unit starts it: under AutoRun the agent writes its logs in its
# working folder, and the settings name the same folder; no input.
start_agent() {
    (cd "$logs" && exec ip netns exec "$TB_SRV_NS" "$root/opt/tovagent/tovagent" </dev/null >"$work/console.txt" 2>&1) &
    agent_pid=$!
    local deadline=$((SECONDS + 30))
    until grep -q 'Stop \[Ctrl + c\]' "$work/console.txt" 2>/dev/null; do
        kill -0 "$agent_pid" 2>/dev/null || { cat "$work/console.txt" >&2; pkg_fail "the agent ended during start-up"; }
        [ "$SECONDS" -lt "$deadline" ] || pkg_fail "the agent did not start logging"
        sleep 0.1
    done
}

# As the unit stops it (KillSignal=SIGTERM): the agent decides what it
# queued and exits 0.
stop_agent() {
    kill -TERM "$agent_pid"
    local status=0
    wait "$agent_pid" || status=$?
    agent_pid=
    [ "$status" -eq 0 ] || pkg_fail "the agent ended with status $status on SIGTERM"
}

start_agent

data="$logs/TOVagent.log"
name="pkg-put-$$.txt"
tb_sc_open "$TB_USER1" "$work/smbclient.txt"
tb_sc "put /etc/hostname $name"
tb_sc_sync
# The session ends with its work and the agent is stopped at once: what it
# captured and has not decided yet is decided before it exits.
tb_sc_close

stop_agent

python3 - "$data" "$TB_SRV_IP" "$TB_CLI_IP" "$TB_USER1" "$name" <<'PY'
import csv, sys
data, server, client, user, name = sys.argv[1:]
with open(data, newline="") as f:
    rows = list(csv.reader(f))
assert rows and all(len(r) == 15 for r in rows), rows
share = f"\\\\{server}\\data\\"
connects = [r for r in rows if r[1] == "Connect" and r[14] == share]
share_level = [r for r in rows if r[1] == "Access" and r[13] == "" and r[14] == share]
uploads = [r for r in rows if r[1] == "Access" and r[14].replace("\\", "/").endswith("/" + name)]
assert connects and share_level and uploads, rows
# A session that ended before the server was asked about it carries the
# user of its NTLM sign-in, with the bed's workgroup.
for r in connects + share_level + uploads:
    assert (r[5], r[6], r[7]) == (server, "445", client) and r[10] in (user, "TOVBED\\" + user), r
assert uploads[0][13] in ("New", "Write"), uploads[0]
assert uploads[0][3] == share_level[0][3] and uploads[0][4] == share_level[0][4], "session and tree agree"
PY
# The packaged settings' metrics file, in a folder the agent made, counts
# what the data log holds.
metrics="$work/metrics/tovagent.prom"
grep -qx "tovagent_records_written_total $(grep -c '' "$data")" "$metrics" \
    || pkg_fail "the metrics file does not count the $(grep -c '' "$data") records: $(cat "$metrics" 2>&1)"
pkg_log "ok: packaged agent logged $(wc -l <"$data") records on $TB_SRV_IF"

# A service restart while a client holds its session and tree: the agent
# started again learns the tree from smbstatus, and every request after the
# restart has its record. The client works at its own pace, at the
# package's settings; each command names a file of its own, since a
# request is classified by its file's state when it is decided. So a put is
# New, or Write when its data lands in the second after its creation and the
# agent probes the file after that.
printf 'written before the run\n' >"$TB_SHARE/old.txt"
touch -d '5 days ago' "$TB_SHARE/old.txt"
for run in first restarted; do
    for f in "move-$run" "gone-$run"; do printf '%s\n' "$f" >"$TB_SHARE/$f.txt"; done
done
chmod 0666 "$TB_SHARE"/*.txt
ip netns exec "$TB_SRV_NS" tcpdump -i "$TB_SRV_IF" -s 65535 -U -n --immediate-mode -w "$work/veth.pcap" 2>/dev/null &
tcpdump_pid=$!
tb_wait_file "$work/veth.pcap" 20 || pkg_fail "tcpdump did not start"
tb_sc_open "$TB_USER1" "$work/held.txt"
tb_sc ls
tb_sc_sync || pkg_fail "the held client did not connect"
for run in first restarted; do
    mv "$data" "$work/before-$run.log"
    start_agent
    started="$(date +%s.%N)"
    tb_sc_steps "put /etc/hostname held-$run.txt" "get old.txt $work/old.copy" \
        "rename move-$run.txt moved-$run.txt" "del gone-$run.txt" || pkg_fail "the held client stopped"
    # The agent, not the client, is given its time: five file-level records.
    deadline=$((SECONDS + 30))
    until { [ -f "$data" ] && [ "$(wc -l <"$data")" -ge 5 ]; } || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.2; done
    stop_agent
    pkg_log "requests of the held client, agent $run:"
    python3 "$here/../e2e/datalog_check.py" held "$data" --pcap "$work/veth.pcap" --after "$started" \
        --user "$TB_USER1" --share-dir "$TB_SHARE" --server "$TB_SRV_IP" --share data \
        --expect "held-$run.txt=New|Write" --expect "old.txt=View" --expect "moved-$run.txt=Rename" \
        --expect "gone-$run.txt=Delete" >&2 || pkg_fail "records of the held client, agent $run"
done
tb_sc_close
kill -INT "$tcpdump_pid"
wait "$tcpdump_pid" || true
pkg_log "ok: the packaged agent, started and restarted while a client held its tree, recorded every request"
