#!/usr/bin/env bash
# Soak: tovagent captures on the Samba test bed for MINUTES of live churn,
# its memory and descriptors sampled every 10 s, every request accounted for.
#
#   bench/soak.sh TOVAGENT [MINUTES=60]
#
# The load, all from the bed's client namespace, each part in its own loop:
#   - short smbclient sessions (put, get, rename, delete, exit), SHORT_LOOPS
#     (default 2) loops back to back, SHORT_PAUSE s (default 0.2) between;
#   - HELD (default 6) sessions that stay for 2 to 5 minutes, working every
#     10 to 30 s, then leave, and a new one takes the slot;
#   - every ABANDON_SECS (default 20) an smbclient session that puts and
#     renames a file and is then killed with SIGKILL (no LOGOFF, no
#     TREE_DISCONNECT), and a TCP connection that sends a NEGOTIATE and
#     stays silent until it is killed a minute later.
# The agent runs with the defaults but for its message queue, QUEUE_MIB
# (default 4; empty: the agent's own 64). Under a load that never empties
# it, the queue's writer goes round only once half the ring is behind it,
# so the ring's pages become resident bit by bit up to half its size: at
# this load a 64 MiB queue adds about 1 MiB a minute for half an hour, a
# bounded rise that would hide a leak. A 4 MiB queue reaches its 2 MiB
# within the warm-up and still holds a hundred times what waits here.
# tcpdump records the client end of the veth (full frames; the bed turns the
# offloads off, so no frame exceeds 1514 bytes). Every 10 s a line of
# samples.csv (in the bed's temp folder, kept with KEEP=1): seconds, the
# agent's VmRSS and RssAnon (KiB; the rest is the capture ring and the
# program's files), its open descriptors, its threads, the sessions
# smbstatus lists. HEAPTRACK=FILE runs the agent under heaptrack (its RSS
# then includes heaptrack's own). At the end bench/soak_check.py prints the figures and
# the accounting of TREE_CONNECT, CREATE and rename requests on the wire
# against the data log's records; it exits 1 if RSS grows more than
# 1 MiB/hour or descriptors keep growing after the first five minutes, or
# a request has no record (or a record no request).
#
# The session view keeps ended sessions for ten minutes, so the agent's
# memory still rises from five to ten minutes in (some 400 KiB at four short
# sessions a second): a run much shorter than the hour shows that rise as a
# slope; the slope over the second half of the samples is printed apart.
#
# Root only. Everything lives in the bed's two namespaces and temp folder,
# gone at the end; the processes started here are ended by their pids.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
e2e="$here/../tests/e2e"
agent_bin="$(realpath "$1")"
minutes="${2:-60}"
short_loops="${SHORT_LOOPS:-2}" short_pause="${SHORT_PAUSE:-0.2}"
held="${HELD:-6}" abandon_secs="${ABANDON_SECS:-20}"
queue_mib="${QUEUE_MIB-4}"
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces, a private smbd)" >&2; exit 2; }
for cmd in ip smbd smbclient smbstatus tcpdump /usr/bin/python3; do
    command -v "$cmd" >/dev/null || { echo "needs $cmd" >&2; exit 2; }
done

# shellcheck source=tests/e2e/testbed.sh
source "$e2e/testbed.sh"
# shellcheck source=tests/e2e/agent_bed.sh
source "$e2e/agent_bed.sh"

loop_pids=()
wire_pid=''
soak_down() {
    set +e
    local pid
    for pid in "${loop_pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    for pid in "${loop_pids[@]}"; do wait "$pid" 2>/dev/null; done
    loop_pids=()
    ab_stop_agent
    if [ -n "$wire_pid" ]; then kill -INT "$wire_pid" 2>/dev/null; wait "$wire_pid" 2>/dev/null; fi
    if [ -n "${KEEP:-}" ] && [ -n "${TB_DIR:-}" ]; then
        rm -rf "/tmp/tovsoak.$$" && cp -a "$TB_DIR/soak" "/tmp/tovsoak.$$" && echo "kept in /tmp/tovsoak.$$"
    fi
    tb_down
}
TB_NO_TRAP=1
trap soak_down EXIT
trap 'exit 130' INT TERM
tb_up
work="$TB_DIR/soak"
mkdir -p "$work/got"
chmod 0777 "$work" "$work/got"
head -c 3000 /dev/urandom >"$work/payload.bin"
chmod 0644 "$work/payload.bin"

ip netns exec "$TB_CLI_NS" tcpdump -i "$TB_CLI_IF" -s 1600 -U -n -w "$work/wire.pcap" 'tcp port 445' 2>"$work/tcpdump.txt" &
wire_pid=$!
tb_wait_file "$work/wire.pcap" 20
bench_default_agent_settings /usr/bin/smbstatus
eval "$(declare -f _ab_write_ini | sed '1s/_ab_write_ini/_soak_write_ini_default/')"
_ab_write_ini() {
    _soak_write_ini_default "$@"
    [ -z "$queue_mib" ] || sed -i "/^\[Capture\]/a QueueMiB=$queue_mib" "$1"
}
wrapper_pid=''
if [ -n "${HEAPTRACK:-}" ]; then
    # heaptrack's script starts the agent as its child: the samples and the
    # stop signal go to the agent, the wrapper is waited for its file.
    AB_SERVER_EXEC=(ip netns exec "$TB_SRV_NS" heaptrack -o "$(realpath -m "$HEAPTRACK")")
fi
ab_start_agent "$agent_bin" "$work/agent"
agent_pid="$AB_AGENT_PID"
if [ -n "${HEAPTRACK:-}" ]; then
    wrapper_pid="$AB_AGENT_PID"
    for pid in $(ip netns pids "$TB_SRV_NS"); do
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = tovagent ] && agent_pid=$pid
    done
    AB_AGENT_PID=$agent_pid
fi
grep -q '^Name:.*tovagent' "/proc/$agent_pid/status" || { echo "pid $agent_pid is not the agent" >&2; exit 1; }

start=$SECONDS
deadline=$((start + minutes * 60))
left() { echo $((deadline - SECONDS)); }
pass1="$(tb_pass "$TB_USER1")" pass2="$(tb_pass "$TB_USER2")"

# smbclient in the client namespace; ip netns exec becomes smbclient, so a
# caller's $! is smbclient's own pid.
smbclient_as() {
    local user="$1" pass="$2"; shift 2
    exec ip netns exec "$TB_CLI_NS" smbclient "//$TB_SRV_IP/data" -s "$TB_CLIENT_CONF" -U "$user%$pass" \
        -m SMB3 --option='client min protocol=SMB2_02' "$@"
}

# The loops carry on past a failed command (counted in their logs) and a
# client gone from its fifo.
loop_setup() { set +e; trap '' PIPE; }

short_loop() {
    local loop="$1" n=0 f
    loop_setup
    while [ "$(left)" -gt 0 ]; do
        n=$((n + 1)) f="s${loop}_$n"
        (smbclient_as "$TB_USER1" "$pass1" -c "put $work/payload.bin $f.txt; get $f.txt $work/got/$f; \
rename $f.txt $f.old; del $f.old") >>"$work/short.log" 2>&1 || echo "short $f: $?" >>"$work/short.err"
        rm -f "$work/got/$f"
        sleep "$short_pause"
    done
}

# A session fed through a fifo, one command at a time. smbclient with a
# pipe on stdin runs a line only once more input arrives, hence the empty
# line after each command.
held_send() { printf '%s\n' "$1" >&"$2"; sleep 0.5; printf '\n' >&"$2"; } 2>/dev/null

held_loop() {
    local slot="$1" n=0 fifo="$work/held$1.fifo" pid fd life end k f
    loop_setup
    mkfifo "$fifo"
    while [ "$(left)" -gt 10 ]; do
        n=$((n + 1))
        (smbclient_as "$TB_USER2" "$pass2" <"$fifo") >>"$work/held$slot.log" 2>&1 &
        pid=$!
        exec {fd}>"$fifo"
        life=$((120 + RANDOM % 181))
        end=$((SECONDS + life)); [ "$end" -le "$deadline" ] || end=$deadline
        k=0
        while [ $((SECONDS + 30)) -lt "$end" ]; do
            sleep $((10 + RANDOM % 21))
            k=$((k + 1)) f="h${slot}_${n}_$k"
            case $((k % 3)) in
                1) held_send "put $work/payload.bin $f.txt" "$fd" ;;
                2) held_send "get h${slot}_${n}_$((k - 1)).txt $work/got/held$slot" "$fd" ;;
                0) held_send "rename h${slot}_${n}_$((k - 2)).txt $f.old" "$fd"
                   held_send "del $f.old" "$fd" ;;
            esac
        done
        held_send quit "$fd"
        exec {fd}>&-
        wait "$pid" || echo "held $slot/$n: $?" >>"$work/held.err"
    done
    rm -f "$fifo"
}

# A NEGOTIATE (SMB 2.0.2 and 2.1), then silence.
silent_client() {
    exec ip netns exec "$TB_CLI_NS" /usr/bin/python3 -c '
import socket, struct, sys, time
s = socket.create_connection((sys.argv[1], 445))
header = b"\xfeSMB" + struct.pack("<HHIHHIIQIIQ16s", 64, 0, 0, 0, 1, 0, 0, 0, 0xFEFF, 0, 0, b"")
body = struct.pack("<HHHHI16sQ", 36, 2, 1, 0, 0, b"soak-silent-cli!", 0) + struct.pack("<HH", 0x202, 0x210)
message = header + body
s.sendall(struct.pack(">I", len(message)) + message)
time.sleep(3600)
' "$TB_SRV_IP"
}

abandon_loop() {
    local n=0 fifo="$work/abandon.fifo" pid fd silent=() old
    loop_setup
    mkfifo "$fifo"
    while [ "$(left)" -gt 10 ]; do
        n=$((n + 1))
        (smbclient_as "$TB_USER1" "$pass1" <"$fifo") >>"$work/abandon.log" 2>&1 &
        pid=$!
        exec {fd}>"$fifo"
        held_send "put $work/payload.bin a$n.txt" "$fd"
        held_send "rename a$n.txt a$n.old" "$fd"
        sleep 2
        kill -KILL "$pid"
        wait "$pid" 2>/dev/null || true
        exec {fd}>&-
        silent_client >/dev/null 2>&1 &
        silent+=("$!")
        # Each silent connection lives about a minute.
        while [ "${#silent[@]}" -gt $((60 / abandon_secs)) ]; do
            old="${silent[0]}"; silent=("${silent[@]:1}")
            kill -KILL "$old"; wait "$old" 2>/dev/null || true
        done
        sleep "$abandon_secs"
    done
    for old in "${silent[@]}"; do kill -KILL "$old"; wait "$old" 2>/dev/null || true; done
    rm -f "$fifo"
}

sample_loop() {
    local t rss anon fds threads sessions
    loop_setup
    echo "seconds,rss_kib,rss_anon_kib,fds,threads,sessions" >"$work/samples.csv"
    while :; do
        t=$((SECONDS - start))
        rss="$(awk '/^VmRSS:/ {print $2}' "/proc/$agent_pid/status")"
        anon="$(awk '/^RssAnon:/ {print $2}' "/proc/$agent_pid/status")"
        threads="$(awk '/^Threads:/ {print $2}' "/proc/$agent_pid/status")"
        fds="$(find "/proc/$agent_pid/fd" -mindepth 1 -maxdepth 1 | wc -l)"
        sessions="$(tb_smbstatus -b 2>/dev/null | grep -c "ipv4:$TB_CLI_IP:" || true)"
        echo "$t,$rss,$anon,$fds,$threads,$sessions" >>"$work/samples.csv"
        [ "$t" -lt $((minutes * 60)) ] || break
        sleep $((10 - (SECONDS - start) % 10))
    done
}

# Subshells end with the TERM of the clean-up; their children (an
# smbclient, a sleep) end by their own course within seconds.
sub() { ("$@") & loop_pids+=("$!"); }
echo "== soak of $minutes min: $short_loops short-session loops, $held held sessions, an abandoned session every ${abandon_secs}s, queue ${queue_mib:-64} MiB (work folder $work)"
sub sample_loop
sampler=$!
for i in $(seq 1 "$short_loops"); do sub short_loop "$i"; done
for i in $(seq 1 "$held"); do sub held_loop "$i"; done
sub abandon_loop
# Progress every 5 minutes.
while [ "$(left)" -gt 0 ]; do
    sleep $(( $(left) < 300 ? $(left) : 300 ))
    tail -n 1 "$work/samples.csv" | awk -F, '{printf "   %5d s: RSS %d KiB (anonymous %d), %d fds, %d sessions listed\n", $1, $2, $3, $4, $6}'
done
wait "$sampler" || true
for pid in "${loop_pids[@]}"; do wait "$pid" || true; done
loop_pids=()
clients_done="$(date +%s.%N)"

# The agent decides each message 2 s after its capture.
bench_quiet_since "$work/agent/TOVagent.log" 5 "$clients_done" >/dev/null
kill -INT "$wire_pid"; wait "$wire_pid" || true; wire_pid=''
ab_stop_agent
if [ -n "$wrapper_pid" ]; then wait "$wrapper_pid" || true; fi

errors() { cat "$@" 2>/dev/null | wc -l; }
echo "== load: $(errors "$work/short.err") failed short sessions, $(errors "$work/held.err") failed held sessions; NT_STATUS errors: $(cat "$work"/*.log | grep -c NT_STATUS || true); capture $(du -m "$work/wire.pcap" | cut -f1) MiB"
python3 "$here/soak_check.py" "$work/samples.csv" "$work/wire.pcap" "$work/agent" \
    --share-dir "$TB_SHARE" --server "$TB_SRV_IP" --share data
