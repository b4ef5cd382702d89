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
