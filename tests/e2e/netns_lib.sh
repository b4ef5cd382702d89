# Shared by the test beds (testbed.sh, domain_bed.sh), which source it.

# netns_end_processes NS: ends every process running in namespace NS (a
# bed's own namespace: all of them were started by that bed), TERM first
# and KILL for those that outlive two seconds of it.
netns_end_processes() {
    local ns="$1" pids i
    ip netns list | grep -qw "$ns" || return 0
    for i in $(seq 1 30); do
        pids="$(ip netns pids "$ns" 2>/dev/null || true)"
        [ -n "$pids" ] || return 0
        # shellcheck disable=SC2086
        if [ "$i" -lt 20 ]; then kill -TERM $pids 2>/dev/null || true
        else kill -KILL $pids 2>/dev/null || true; fi
        sleep 0.1
    done
}
