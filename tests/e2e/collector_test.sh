#!/usr/bin/env bash
# Records of two file servers collected in one place by rsyslog, with the
# package's example configurations: on each "server" (a network namespace of
# its own) a tovagent captures a generated SMB2 load and writes its JSON log,
# rotated by moving every few seconds, and an rsyslogd forwards that log; a
# collector rsyslogd in a third namespace, reached over a veth pair per
# server, files the records per server. The collector is stopped in the
# middle of the load and started again. Every line of each agent's JSON log
# must arrive in that server's file at the collector exactly once (RELP
# sends a few twice around the restart; the collector's writer, tovcollect,
# keeps one).
#
#   collector_test.sh TOVAGENT
#
# SECONDS_OF_LOAD (25), CREATES_PER_SEC (400), COLLECTOR_DOWN_SECS (8) change
# the run; KEEP=1 keeps the work folder. PLAIN_TCP=1 forwards with plain TCP
# syslog (omfwd, imtcp) instead of RELP, for comparison. Root only;
# everything lives in three namespaces of its own and a temp folder.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
# shellcheck source=tests/e2e/cannot_run.sh
source "$here/cannot_run.sh"
# shellcheck source=bench/lib.sh
source "$repo/bench/lib.sh"
need_root "network namespaces"
need_commands ip tcpreplay tcpdump python3 rsyslogd
compgen -G "/usr/lib/*/rsyslog/omrelp.so" >/dev/null || cannot_run "rsyslog-relp missing"
agent_bin="$(realpath "$1")"
load_secs="${SECONDS_OF_LOAD:-25}" creates="${CREATES_PER_SEC:-400}" down_secs="${COLLECTOR_DOWN_SECS:-8}"
fps=$((creates * 5))
started=$SECONDS
phase() { printf '== [%3ds] %s\n' $((SECONDS - started)) "$*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

tag=$$
col_ns="tovccol$tag"
work="$(mktemp -d /tmp/tovcollect.XXXXXX)"
declare -A running=()
# stop PID: SIGTERM to one process this test started, and its end.
stop() {
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
    unset "running[$1]"
}
cleanup() {
    set +e
    local pid
    for pid in "${!running[@]}"; do stop "$pid"; done
    for n in 1 2; do ip netns del "tovcs$n$tag" 2>/dev/null; done
    ip netns del "$col_ns" 2>/dev/null
    [ -z "${KEEP:-}" ] && rm -rf "$work"
    [ -n "${KEEP:-}" ] && echo "kept $work"
}
trap cleanup EXIT

# rsyslogd in the foreground inside NS with CONF, its pid in rsyslog_pid.
# ip netns exec becomes rsyslogd, so $! is rsyslogd's own pid.
start_rsyslogd() {
    local ns="$1" conf="$2"
    ip netns exec "$ns" rsyslogd -n -f "$conf" -i "$conf.pid" >>"$conf.out" 2>&1 &
    rsyslog_pid=$!
    running[$rsyslog_pid]=1
}

# A private work folder (imfile's place in the file) and host name, then
# the package's example with its paths and addresses replaced by sed's
# ARGS.
write_rsyslog_conf() {
    local conf="$1" dir="$2" host="$3" example="$4"
    shift 4
    mkdir -p "$dir"
    {
        printf 'global(workDirectory="%s" localHostName="%s")\n' "$dir" "$host"
        sed "$@" "$repo/packaging/rsyslog/$example"
    } >"$conf"
    rsyslogd -N1 -f "$conf" >"$conf.check" 2>&1 || { cat "$conf.check" >&2; fail "rsyslogd does not accept $conf"; }
}

# PLAIN_TCP=1: sed's arguments that swap RELP for plain TCP.
forward_transport=() collect_transport=()
if [ -n "${PLAIN_TCP:-}" ]; then
    forward_transport=(-e '/module(load="omrelp")/d' -e 's/type="omrelp"/type="omfwd" protocol="tcp"/')
    collect_transport=(-e 's/"imrelp"/"imtcp"/' -e 's/ maxDataSize="64k"//')
fi

phase "collector namespace"
ip netns add "$col_ns"
ip -n "$col_ns" link set lo up
mkdir -p "$work/collector/spool"
write_rsyslog_conf "$work/collector.conf" "$work/collector" collector tovagent-collector.conf \
    -e "s|/opt/tovagent/tovcollect|$repo/tools/tovcollect|" -e "s|/var/log/tovagent/servers|$work/collected|" \
    -e "s|/var/spool/rsyslog|$work/collector/spool|" -e "s|/var/log/tovagent/tovcollect.log|$work/tovcollect.log|" \
    "${collect_transport[@]}"
start_rsyslogd "$col_ns" "$work/collector.conf"
collector_pid=$rsyslog_pid

# Server N: its load (the server address 10.231.2N.1 on a veth pair inside
# its namespace, tcpreplay on one end, the agent on the other), and its link
# to the collector, 10.231.3N.0/24.
declare -A agent_pid
for n in 1 2; do
    ns="tovcs$n$tag" dir="$work/fs$n"
    phase "server fs$n"
    python3 "$repo/bench/gen_load.py" "$dir/load" --server "10.231.2$n.1" --frames $((load_secs * fps)) \
        --fps "$fps" --creates-per-sec "$creates" >/dev/null
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    ip link add "tovci$n$tag" netns "$ns" type veth peer name "tovcc$n$tag" netns "$ns"
    ip -n "$ns" addr add "10.231.2$n.1/24" dev "tovcc$n$tag"
    ip -n "$ns" link set "tovci$n$tag" up
    ip -n "$ns" link set "tovcc$n$tag" up
    ip link add "tovcu$n$tag" netns "$ns" type veth peer name "tovcd$n$tag" netns "$col_ns"
    ip -n "$ns" addr add "10.231.3$n.2/24" dev "tovcu$n$tag"
    ip -n "$col_ns" addr add "10.231.3$n.1/24" dev "tovcd$n$tag"
    ip -n "$ns" link set "tovcu$n$tag" up
    ip -n "$col_ns" link set "tovcd$n$tag" up

    load_fake_server_tools "$dir" "$dir/load"
    load_start_agent "$agent_bin" "$ns" "tovcc$n$tag" "$dir"
    agent_pid[$n]=$load_agent_pid
    running[$load_agent_pid]=1
    mkdir -p "$dir/spool"
    write_rsyslog_conf "$dir/forward.conf" "$dir/rsyslog" "fs$n" tovagent-forward.conf \
        -e "s|/var/log/tovagent/TOVagent.jsonl|$dir/agent/TOVagent.jsonl|" \
        -e "s|collector.example.net|10.231.3$n.1|" -e "s|/var/spool/rsyslog|$dir/spool|" "${forward_transport[@]}"
    start_rsyslogd "$ns" "$dir/forward.conf"
done

phase "load: ${load_secs}s at $fps frames/s, $creates CREATE/s per server, logs moved away every 4s"
load_pids=()
for n in 1 2; do
    bench_rotate_logs "$work/fs$n/agent" 4 &
    load_pids+=($!)
    running[$!]=1
done
replay_pids=()
for n in 1 2; do
    ip netns exec "tovcs$n$tag" tcpreplay -q -i "tovci$n$tag" --pps="$fps" "$work/fs$n/load/load.pcap" \
        >"$work/fs$n/tcpreplay.txt" 2>&1 &
    replay_pids+=($!)
    running[$!]=1
done

sleep $((load_secs / 3))
phase "collector stopped (pid $collector_pid) for ${down_secs}s"
stop "$collector_pid"
collected_before="$(cat "$work/collected"/*.jsonl 2>/dev/null | wc -l)"
# What the collector misses waits in the forwarders' queue files.
spooled=()
deadline=$((SECONDS + down_secs))
while [ $SECONDS -lt $deadline ]; do
    for n in 1 2; do
        compgen -G "$work/fs$n/spool/tovagent-forward.0*" >/dev/null && spooled[n]=yes
    done
    sleep 0.2
done
start_rsyslogd "$col_ns" "$work/collector.conf"
collector_pid=$rsyslog_pid
phase "collector started again (pid $collector_pid); $collected_before records had arrived before the stop"

for pid in "${replay_pids[@]}"; do wait "$pid"; unset "running[$pid]"; done
for pid in "${load_pids[@]}"; do stop "$pid"; done
phase "load injected; agents stopped with SIGTERM once their data logs are quiet"
for n in 1 2; do
    bench_quiet_since "$work/fs$n/agent/TOVagent.jsonl" 3 "$(date +%s.%N)" >/dev/null
    stop "${agent_pid[$n]}"
done

# Every record of both agents, then nothing more for 3 s (a record sent
# twice would come late).
written="$(cat "$work"/fs[12]/agent/TOVagent.jsonl* | wc -l)"
deadline=$((SECONDS + 90))
until [ "$(cat "$work/collected"/*.jsonl 2>/dev/null | wc -l)" -ge "$written" ]; do
    [ $SECONDS -lt $deadline ] || break
    sleep 0.5
done
phase "$(cat "$work/collected"/*.jsonl 2>/dev/null | wc -l) of $written records at the collector"
for n in 1 2; do
    [ -e "$work/collected/fs$n.jsonl" ] && bench_quiet_since "$work/collected/fs$n.jsonl" 3 "$(date +%s.%N)" >/dev/null
done
# The writer's summary at each stop of the collector.
stop "$collector_pid"
cat "$work/tovcollect.log"

python3 - "$work" <<'EOF' || fail "the collector's files differ from the agents' JSON logs (KEEP=1 keeps them)"
import collections, glob, os, sys
work = sys.argv[1]

def lines(pattern):
    c = collections.Counter()
    for path in glob.glob(pattern):
        with open(path, "rb") as f:
            c.update(f.read().splitlines(keepends=True))
    return c

ok = True
files = sorted(os.path.basename(p) for p in glob.glob(work + "/collected/*"))
if files != ["fs1.jsonl", "fs2.jsonl"]:
    print("collector's files: %s, not fs1.jsonl and fs2.jsonl" % files)
    ok = False
for server in ("fs1", "fs2"):
    written = lines("%s/%s/agent/TOVagent.jsonl*" % (work, server))
    collected = lines("%s/collected/%s.jsonl" % (work, server))
    missing = written - collected
    extra = collected - written
    twice = sum(n - 1 for line, n in collected.items() if n > 1 and written[line] < n)
    pieces = len(glob.glob("%s/%s/agent/TOVagent.jsonl*" % (work, server)))
    print("%s: %d records written in %d files, %d collected, %d missing, %d twice, %d not written by it" %
          (server, sum(written.values()), pieces, sum(collected.values()), sum(missing.values()), twice,
           sum(extra.values()) - twice))
    if not written or missing or extra:
        ok = False
    where = {}
    for path in sorted(glob.glob("%s/%s/agent/TOVagent.jsonl*" % (work, server))):
        with open(path, "rb") as f:
            logged = f.read().splitlines(keepends=True)
        for n, line in enumerate(logged):
            where[line] = "%s line %d of %d" % (os.path.basename(path), n + 1, len(logged))
    for line in sorted(missing, key=lambda l: where[l])[:5]:
        print("  missing (%s): %r" % (where[line], line[:100]))
    for line in list(extra)[:3]:
        print("  extra: %r" % line[:160])
sys.exit(0 if ok else 1)
EOF
for n in 1 2; do
    [ -n "${spooled[$n]:-}" ] || fail "fs$n: its forwarder's queue never went to disk while the collector was away"
done
phase "ok: every record of both servers collected once, across the collector's restart (wall time $((SECONDS - started))s)"
