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
#
# STORE=tovcollect: the collector writes into PostgreSQL too (a private
# cluster in the temp folder, on a Unix socket only), and after the
# collector's restart the database is stopped for DB_DOWN_SECS (8) and
# started again; then tovquery must return exactly the union of both
# servers' JSON logs, each record once. STORE=ompgsql: rsyslog's own
# PostgreSQL output instead of tovcollect's (rsyslog-pgsql), for comparison.
# DB_STOP=immediate stops the database as a crash would (fast by default);
# SYNC_COMMIT=off sets tovcollect's SynchronousCommit (on by default).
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
store="${STORE:-}"
case "$store" in
    "") ;;
    tovcollect | ompgsql)
        bash "$repo/tests/support/private_pg.sh" bin >/dev/null || cannot_run "PostgreSQL's server (postgresql-15) missing"
        /usr/bin/python3 -c "import psycopg2" 2>/dev/null || cannot_run "python3-psycopg2 missing"
        [ "$store" = tovcollect ] || compgen -G "/usr/lib/*/rsyslog/ompgsql.so" >/dev/null ||
            cannot_run "rsyslog-pgsql missing"
        ;;
    *) echo "STORE is tovcollect or ompgsql" >&2; exit 2 ;;
esac
agent_bin="$(realpath "$1")"
load_secs="${SECONDS_OF_LOAD:-25}" creates="${CREATES_PER_SEC:-400}" down_secs="${COLLECTOR_DOWN_SECS:-8}"
db_down_secs="${DB_DOWN_SECS:-8}" db_stop="${DB_STOP:-fast}"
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
    [ -n "$store" ] && bash "$repo/tests/support/private_pg.sh" stop "$work/pg" 2>/dev/null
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

# STORE: the writer's settings (tovcollect) or the action (ompgsql) that
# puts the records into the private cluster.
collect_store=()
if [ -n "$store" ]; then
    phase "PostgreSQL in $work/pg"
    conninfo="$(bash "$repo/tests/support/private_pg.sh" start "$work/pg")"
    printf '[Store]\nConnection=%s\nKeepDays=0\nSynchronousCommit=%s\n' "$conninfo" "${SYNC_COMMIT:-on}" \
        >"$work/tovcollect.ini"
    if [ "$store" = tovcollect ]; then
        collect_store=(-e "s|/opt/tovagent/tovcollect /|/opt/tovagent/tovcollect --settings $work/tovcollect.ini /|")
    else
        # The same key as tovcollect's: a record sent twice is stored once.
        /usr/bin/psql "$conninfo" -q -v ON_ERROR_STOP=1 \
            -c "CREATE TABLE lines (server text, place text, raw text, UNIQUE (server, place, raw))"
        cat >"$work/ompgsql.sed" <<EOF
/^module(load="omprog")/a module(load="ompgsql")
/^template(name="tovagent-collect-line"/i template(name="tovagent-collect-sql" type="string" option.stdsql="on" string="INSERT INTO lines VALUES ('%hostname%', '%msgid%', '%msg%') ON CONFLICT DO NOTHING")
/^        action(type="omprog"/i \        action(type="ompgsql" server="$work/pg" db="tovagent" uid="tovcollect" template="tovagent-collect-sql" action.resumeRetryCount="-1" action.resumeInterval="1")
EOF
        collect_store=(-f "$work/ompgsql.sed")
    fi
fi

phase "collector namespace"
ip netns add "$col_ns"
ip -n "$col_ns" link set lo up
mkdir -p "$work/collector/spool"
write_rsyslog_conf "$work/collector.conf" "$work/collector" collector tovagent-collector.conf \
    "${collect_store[@]}" \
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
if [ -n "$store" ]; then
    sleep 2
    phase "database stopped ($db_stop) for ${db_down_secs}s"
    bash "$repo/tests/support/private_pg.sh" stop "$work/pg" "$db_stop"
    sleep "$db_down_secs"
    bash "$repo/tests/support/private_pg.sh" start "$work/pg" >/dev/null
    phase "database started again"
fi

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
if [ -n "$store" ]; then
    table=records
    [ "$store" = ompgsql ] && table=lines
    stored() { /usr/bin/psql "$conninfo" -tAc "SELECT count(*) FROM $table"; }
    until [ "$(stored)" -ge "$written" ]; do
        [ $SECONDS -lt $deadline ] || break
        sleep 0.5
    done
    phase "$(stored) of $written records in the store"
fi
for n in 1 2; do
    [ -e "$work/collected/fs$n.jsonl" ] && bench_quiet_since "$work/collected/fs$n.jsonl" 3 "$(date +%s.%N)" >/dev/null
done
# The writer's summary at each stop of the collector.
stop "$collector_pid"
cat "$work/tovcollect.log"

# The store holds exactly both agents' JSON logs: tovquery's answer over
# every path, or ompgsql's table.
store_ok=yes
if [ "$store" = tovcollect ]; then
    "$repo/tools/tovquery" path '*' --limit 0 --format json --settings "$work/tovcollect.ini" >"$work/stored.jsonl"
elif [ "$store" = ompgsql ]; then
    /usr/bin/psql "$conninfo" -tAc "SELECT jsonb_build_object('server', server) || raw::jsonb FROM lines" \
        >"$work/stored.jsonl"
fi
if [ -n "$store" ]; then
    python3 - "$work" <<'EOF' || store_ok=
import collections, glob, json, sys
work = sys.argv[1]

def canonical(record):
    return json.dumps(record, sort_keys=True)

written = collections.Counter()
for server in ("fs1", "fs2"):
    for path in glob.glob("%s/%s/agent/TOVagent.jsonl*" % (work, server)):
        with open(path, encoding="utf-8") as f:
            written.update(canonical({"server": server, **json.loads(line)}) for line in f)
with open(work + "/stored.jsonl", encoding="utf-8") as f:
    stored = collections.Counter(canonical(json.loads(line)) for line in f)
missing, extra = written - stored, stored - written
twice = sum(n - 1 for n in stored.values() if n > 1)
print("store: %d records written by the agents, %d stored, %d missing, %d twice, %d not written by them" %
      (sum(written.values()), sum(stored.values()), sum(missing.values()), twice, sum(extra.values())))
for line in list(missing)[:3]:
    print("  missing: %s" % line[:200])
sys.exit(0 if written and not missing and not extra else 1)
EOF
fi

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
[ -n "$store_ok" ] || fail "the store differs from the agents' JSON logs (KEEP=1 keeps them)"
for n in 1 2; do
    [ -n "${spooled[$n]:-}" ] || fail "fs$n: its forwarder's queue never went to disk while the collector was away"
done
phase "ok: every record of both servers collected once, across the collector's restart (wall time $((SECONDS - started))s)"
