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
