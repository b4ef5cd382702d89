# Shared by the bench scripts.

# bench_quiet_since FILE QUIET_SECS START: waits until FILE has not grown
# for QUIET_SECS seconds and prints the time of its last change (START, as
# from date +%s.%N, when it never changed).
bench_quiet_since() {
    local file="$1" quiet="$2" last_change="$3" last_size=-1 size now
    while :; do
        size="$(stat -c %s "$file" 2>/dev/null || echo 0)"
        now="$(date +%s.%N)"
        if [ "$size" != "$last_size" ]; then last_size="$size" last_change="$now"; fi
        python3 -c "import sys; sys.exit(0 if $now - $last_change > $quiet else 1)" && break
        sleep 0.05
    done
    echo "$last_change"
}

# The test-bed benchmarks (bed_clients.sh, smbtorture_bed.sh), after they
# sourced tests/e2e/testbed.sh and agent_bed.sh:

# tcpdump records the bed's server side into FILE until bench_stop_wire.
# Not through tb_srv: ip netns exec becomes tcpdump, so $! is tcpdump's pid.
bench_record_wire() {
    ip netns exec "$TB_SRV_NS" tcpdump -i "$TB_SRV_IF" -s 65535 -U -n --immediate-mode -w "$1" 2>/dev/null &
    bench_tcpdump_pid=$!
    tb_wait_file "$1" 20
}

bench_stop_wire() {
    [ -n "${bench_tcpdump_pid:-}" ] || return 0
    kill -INT "$bench_tcpdump_pid"
    wait "$bench_tcpdump_pid" || true
    bench_tcpdump_pid=''
}

# The agent as an administrator leaves it: the bed's settings with the trace
# level and read time-out at their defaults, asking SMBSTATUS (a wrapper
# that counts its runs, say) for the server's sessions.
bench_default_agent_settings() {
    bench_smbstatus="$1"
    eval "$(declare -f _ab_write_ini | sed '1s/_ab_write_ini/_ab_write_ini_plain/')"
    _ab_write_ini() {
        _ab_write_ini_plain "$@"
        sed -i -e "s|^SmbStatusPath=.*|SmbStatusPath=$bench_smbstatus|" -e '/^DBGmode=/d' -e '/^PCAP_ReadTimeout=/d' "$1"
    }
}

# Ends what a bed benchmark started: the agent, the recording, the bed.
bench_bed_down() {
    set +e
    ab_stop_agent
    bench_stop_wire
    tb_down
}

# The generated-load runs (live_load.sh, tests/e2e/collector_test.sh), over
# what gen_load.py wrote into LOAD_DIR:

# load_fake_server_tools DIR LOAD_DIR: an smbstatus and a testparm in
# DIR/tools that know the load's sessions and one share folder, DIR/share;
# each smbstatus run adds a line to DIR/runs.txt.
load_fake_server_tools() {
    local dir="$1" load="$2"
    mkdir -p "$dir/tools" "$dir/share"
    cat >"$dir/tools/smbstatus" <<TOOL
#!/bin/sh
echo run >>"$dir/runs.txt"
exec cat "$load/smbstatus.json"
TOOL
    printf '#!/bin/sh\nprintf "[data]\\n\\tpath = %s\\n"\n' "$dir/share" >"$dir/tools/testparm"
    chmod +x "$dir/tools/smbstatus" "$dir/tools/testparm"
    : >"$dir/runs.txt"
}

# load_start_agent AGENT_BIN NS IFACE DIR: the agent, copied to DIR/agent
# beside settings that capture IFACE unattended, ask DIR/tools and write the
# JSON log TOVagent.jsonl (and open encrypted sessions with the NT hashes of
# the file LOAD_NT_HASHES, when set), started inside NS. Returns once it captures, with
# its pid in load_agent_pid.
load_start_agent() {
    local agent_bin="$1" ns="$2" iface="$3" dir="$4" device
    device="$(ip netns exec "$ns" tcpdump -D 2>/dev/null | awk -v ifc="$iface" '{n=$0; sub(/\..*/,"",n); name=$0; sub(/^[0-9]+\./,"",name); sub(/ .*/,"",name)} name==ifc {print n; exit}')"
    mkdir -p "$dir/agent"
    cp "$agent_bin" "$dir/agent/tovagent"
    cat >"$dir/agent/TOVagent.ini" <<INI
[Option]
AutoRun=1
DeviceSetNo=$device
[Capture]
DeviceName=$iface
[Server]
SmbStatusPath=$dir/tools/smbstatus
[Output]
JsonLog=TOVagent.jsonl
INI
    if [ -n "${LOAD_NT_HASHES:-}" ]; then
        install -m 0600 "$LOAD_NT_HASHES" "$dir/agent/nthashes"
        printf '[Keys]\nNtHashes=%s\n' "$dir/agent/nthashes" >>"$dir/agent/TOVagent.ini"
    fi
    (cd "$dir/agent" && exec ip netns exec "$ns" ./tovagent </dev/null >"$dir/agent/console.txt" 2>&1) &
    load_agent_pid=$!
    until grep -q 'Stop \[Ctrl + c\]' "$dir/agent/console.txt" 2>/dev/null; do
        kill -0 "$load_agent_pid" 2>/dev/null || { cat "$dir/agent/console.txt" >&2; return 1; }
        sleep 0.1
    done
}

# bench_rotate_logs DIR SECS: every SECS seconds moves the agent's four logs
# in DIR away to NAME.1, NAME.2 ..., as logrotate does without copytruncate,
# until it is killed.
bench_rotate_logs() {
    local dir="$1" secs="$2" n=0 log
    while :; do
        sleep "$secs"
        n=$((n + 1))
        for log in TOVagent.log TOVagent.jsonl TOVagentERR.log TOVagentDBG.log; do
            [ -e "$dir/$log" ] && mv "$dir/$log" "$dir/$log.$n"
        done
    done
}
