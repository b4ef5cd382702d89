#!/usr/bin/env bash
# Samba's own SMB2 test client as the load: smbtorture suites, one after the
# other, against the test bed's share while tovagent captures live (at
# its default settings, trace level 2) and tcpdump records the same
# traffic. Per suite, the CREATE and rename SET_INFO requests on the wire
# against the file-level records of the same time and client port, with the
# requests the agent leaves out on purpose (pipes, share-root opens, a
# session the server refused on that connection, encrypted messages) told
# apart from the truly missing ones; then the agent's closing summary and
# how long after its request a record reached the data log.
#
#   bench/smbtorture_bed.sh TOVAGENT [SUITE...]
#
# SUITE_SECS (default 120) bounds each suite: a suite still running then is
# stopped, its traffic so far still counts. KEEP=DIR keeps the capture and
# the logs in DIR. Root only.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
e2e="$here/../tests/e2e"
[ "$#" -ge 1 ] || { echo "usage: $0 TOVAGENT [SUITE...]" >&2; exit 2; }
agent_bin="$(realpath "$1")"
shift
suites=("$@")
# Suites that run against a plain share within a couple of minutes each;
# compound_find and dir send bursts of CREATEs. (smb2.compound itself ends
# at once: smbtorture 4.17 crashes in its first test, related1.)
[ "${#suites[@]}" -gt 0 ] || suites=(
    smb2.compound_find smb2.dir smb2.session smb2.create smb2.rename
    smb2.delete-on-close-perms smb2.getinfo smb2.setinfo smb2.lock smb2.read
    smb2.oplock smb2.lease smb2.streams smb2.compound_async smb2.ioctl smb2.notify
    smb2.maxfid
)
suite_secs="${SUITE_SECS:-120}"
for cmd in tshark tcpdump python3; do command -v "$cmd" >/dev/null || { echo "needs $cmd" >&2; exit 2; }; done
command -v smbtorture >/dev/null || { echo "needs smbtorture (samba-testsuite)" >&2; exit 2; }

# shellcheck source=tests/e2e/testbed.sh
source "$e2e/testbed.sh"
# shellcheck source=tests/e2e/agent_bed.sh
source "$e2e/agent_bed.sh"
watch_pid=''
cleanup() {
    set +e
    [ -n "$watch_pid" ] && kill "$watch_pid" 2>/dev/null
    ab_stop_agent
    bench_stop_wire
    [ -n "${KEEP:-}" ] && [ -d "${work:-}" ] && mkdir -p "$KEEP" && cp -r "$work/." "$KEEP/"
    bench_bed_down
}
TB_NO_TRAP=1
trap cleanup EXIT
tb_up
work="$TB_DIR/bench"
mkdir -p "$work"
data="$work/agent/TOVagent.log"

# The data log's size every 0.1 s: a record's line is on disk by the first
# sample that holds it, which bounds how long after its request it came.
watch_size() {
    while :; do
        printf '%s %s\n' "$(date +%s.%N)" "$(stat -c %s "$data" 2>/dev/null || echo 0)"
        sleep 0.1
    done
}

# One suite from the client namespace as the bed's first user; its start
# and end (epoch seconds) and exit status go to the windows file.
run_suite() {
    local suite="$1" start end status=0
    start="$(date +%s.%N)"
    tb_cli timeout "$suite_secs" smbtorture "//$TB_SRV_IP/data" --configfile="$TB_CLIENT_CONF" \
        -U "$TB_USER1%$(tb_pass "$TB_USER1")" "$suite" >"$work/$suite.txt" 2>&1 || status=$?
    end="$(date +%s.%N)"
    printf '%s %s %s %s\n' "$suite" "$start" "$end" "$status" >>"$work/windows.txt"
    printf '%-28s %6.1f s, exit %s\n' "$suite" "$(python3 -c "print($end - $start)")" "$status"
}

bench_record_wire "$work/wire.pcap"
bench_default_agent_settings /usr/bin/smbstatus
ab_start_agent "$agent_bin" "$work/agent"
watch_size >"$work/sizes.txt" &
watch_pid=$!

: >"$work/windows.txt"
echo "== ${#suites[@]} suites, at most ${suite_secs} s each"
for suite in "${suites[@]}"; do run_suite "$suite"; done

bench_quiet_since "$data" 5 "$(date +%s.%N)" >/dev/null
kill "$watch_pid"; wait "$watch_pid" 2>/dev/null || true; watch_pid=''
ab_stop_agent
bench_stop_wire
touch "$data"

echo "== requests on the wire against records (tshark and the agent's data log)"
python3 "$here/smbtorture_table.py" --pcap "$work/wire.pcap" --windows "$work/windows.txt" \
    --datalog "$data" --sizes "$work/sizes.txt"
echo "== the agent's summary"
grep -a 'frames read' "$work/agent/TOVagentERR.log" | tail -n 1
