#!/usr/bin/env bash
# Live load: tovagent captures on the server end of a private veth pair
# while tcpreplay injects a generated many-client SMB2 load at a fixed rate
# onto the client end. A fake smbstatus prints the load's sessions and counts
# its runs. Prints what the agent lost, its CPU and memory, how long after
# the injection its last record came, and how often it asked the server.
#
#   bench/live_load.sh TOVAGENT [SECONDS=60] [FPS=20000] [CREATES_PER_SEC=2000]
#
# TEMPLATE=PCAP NT_HASHES=FILE: the load is copies of a recorded encrypted
# capture (gen_encrypted_load.py), the agent given the NT hashes that open
# it; each copy is expected to give as many file-level records as a replay
# of the template by the tovreplay beside TOVAGENT. FPS=0: as fast as
# tcpreplay goes.
#
# SILENT_DNS=1: the agent's resolver is a stub inside the server namespace
# that takes every query and never answers.
#
# ROTATE_SECS=N: while the load runs, every N seconds the four logs are
# moved away as logrotate does without copytruncate; at the end the data and
# JSON lines of all the files together are checked against the requests
# (none lost, none twice, none cut or glued).
#
# Root only. Everything lives in two namespaces of its own and a temp folder.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
agent_bin="$(realpath "$1")"
seconds="${2:-60}" fps="${3:-20000}" creates="${4:-2000}"
for cmd in ip tcpreplay tcpdump python3; do command -v "$cmd" >/dev/null || { echo "needs $cmd" >&2; exit 2; }; done

tag=$$
srv_ns="tovlsrv$tag" cli_ns="tovlcli$tag" srv_if="tovls$tag" cli_if="tovlc$tag"
work="$(mktemp -d /tmp/tovload.XXXXXX)"
agent_pid=''
cleanup() {
    set +e
    [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid"
    [ -n "${dns_pid:-}" ] && kill "$dns_pid" 2>/dev/null
    rm -rf "/etc/netns/$srv_ns"
    ip netns del "$srv_ns" 2>/dev/null
    ip netns del "$cli_ns" 2>/dev/null
    [ -z "${KEEP:-}" ] && rm -rf "$work"
}
trap cleanup EXIT

# The file-level records of one replay of TEMPLATE with NT_HASHES.
template_file_records() {
    mkdir -p "$work/template"
    cp "$(dirname "$agent_bin")/tovreplay" "$work/template/"
    install -m 0600 "$NT_HASHES" "$work/template/nthashes"
    printf '[Option]\nDBGmode=2\n' >"$work/template/TOVagent.ini"
    (cd "$work/template" && ./tovreplay --nt-hashes nthashes "$TEMPLATE" 10.231.7.1 >console.txt 2>&1)
    awk -F, '$2 == "Access" && $14 != ""' "$work/template/TOVagent.log" | wc -l
}

# At top speed, frames for about SECONDS at 100,000 frames/s.
stamp_fps=$((fps > 0 ? fps : 100000))
frames=$((seconds * stamp_fps))
echo "== generating $frames frames"
if [ -n "${TEMPLATE:-}" ]; then
    TEMPLATE="$(realpath "$TEMPLATE")"
    python3 "$here/gen_encrypted_load.py" "$TEMPLATE" "$work/load" --frames "$frames" --fps "$stamp_fps"
    expected_creates=$(($(cat "$work/load/copies.txt") * $(template_file_records)))
else
    python3 "$here/gen_load.py" "$work/load" --frames "$frames" --fps "$fps" --creates-per-sec "$creates"
    expected_creates="$(cat "$work/load/expected.txt")"
fi

ip netns add "$srv_ns"
ip netns add "$cli_ns"
ip link add "$srv_if" netns "$srv_ns" type veth peer name "$cli_if" netns "$cli_ns"
ip -n "$srv_ns" addr add 10.231.7.1/24 dev "$srv_if"
ip -n "$srv_ns" link set "$srv_if" up
ip -n "$cli_ns" link set "$cli_if" up
ip -n "$srv_ns" link set lo up
if [ -n "${SILENT_DNS:-}" ]; then
    # ip netns exec puts /etc/netns/NS/resolv.conf over /etc/resolv.conf.
    ip -n "$srv_ns" addr add 10.231.7.53/32 dev lo
    mkdir -p "/etc/netns/$srv_ns"
    printf 'nameserver 10.231.7.53\n' >"/etc/netns/$srv_ns/resolv.conf"
    ip netns exec "$srv_ns" python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.231.7.53", 53))
while True:
    s.recvfrom(4096)
' &
    dns_pid=$!
fi

load_fake_server_tools "$work" "$work/load"
LOAD_NT_HASHES="${NT_HASHES:-}" load_start_agent "$agent_bin" "$srv_ns" "$srv_if" "$work"
agent_pid=$load_agent_pid
sleep 1
runs_before="$(wc -l <"$work/runs.txt")"

rate=(--pps="$fps")
[ "$fps" -gt 0 ] || rate=(--topspeed)
echo "== injecting ${rate[*]} ($expected_creates file-level requests, 200 clients at once)"
rotator_pid=''
[ -n "${ROTATE_SECS:-}" ] && { bench_rotate_logs "$work/agent" "$ROTATE_SECS" & rotator_pid=$!; }
inject_start="$(date +%s.%N)"
ip netns exec "$cli_ns" tcpreplay -q -i "$cli_if" "${rate[@]}" "$work/load/load.pcap" >"$work/tcpreplay.txt" 2>&1
[ -n "$rotator_pid" ] && { kill "$rotator_pid"; wait "$rotator_pid" 2>/dev/null || true; }
injected_at="$(date +%s.%N)"

# The last record: the data log stops growing for 3 s.
data="$work/agent/TOVagent.log"
last_change="$(bench_quiet_since "$data" 3 "$injected_at")"
read -r utime stime < <(awk '{print $14, $15}' "/proc/$agent_pid/stat")
hwm_kb="$(awk '/VmHWM/ {print $2}' "/proc/$agent_pid/status")"
runs="$(wc -l <"$work/runs.txt")"
kill -TERM "$agent_pid"
wait "$agent_pid" || true
agent_pid=''

records="$(cat "$work/agent"/TOVagent.log* | grep -c '' || true)"
file_records="$(cat "$work/agent"/TOVagent.log* | awk -F, '$2 == "Access" && $14 != ""' | wc -l)"
ticks="$(getconf CLK_TCK)"
echo "== results"
grep -E 'Actual|Rated' "$work/tcpreplay.txt" | sed 's/^/tcpreplay: /'
python3 - "$injected_at" "$last_change" "$utime" "$stime" "$ticks" "$inject_start" <<'EOF'
import sys
injected, last, ut, st, ticks, start = map(float, sys.argv[1:])
secs = injected - start
cpu = (ut + st) / ticks
print("lag of the last record after the injection ended: %.2f s" % max(0.0, last - injected))
print("agent CPU: %.1f s over the run, %.0f%% of one core during the %.1f s injection" % (cpu, 100 * cpu / secs, secs))
EOF
echo "peak RSS: $((hwm_kb / 1024)) MiB"
[ -n "${ROTATE_SECS:-}" ] && python3 "$here/rotated_logs_check.py" "$work/agent" "$expected_creates"
echo "records: $records lines, $file_records file-level of $expected_creates CREATE requests"
[ -n "${SILENT_DNS:-}" ] && echo "records with a client name: $(awk -F, '$10 != ""' "$data" | wc -l) (silent name server)"
echo "server queries: $((runs - runs_before)) during the load, $runs in all"
cat "$work/agent"/TOVagentERR.log* | grep -E "frames|lost" | sed "s/^/error log: /" | tail -n 5 || true
