#!/usr/bin/env bash
# Prints how long one smbstatus --json query takes on the test bed with 1 and
# with 20 sessions (each holding one file open): smbstatus alone, and one
# snapshot through the program's live source (tov_state_probe takes two
# snapshots per run, sessions and open files).  Not part of ctest.
# Usage: smbstatus_timing.sh PATH/TO/tov_state_probe [RUNS]   (needs root)
set -euo pipefail
probe="$1"
runs="${2:-20}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=testbed.sh
source "$here/testbed.sh"
export TB_NET="${TB_NET:-10.231.42}"
tb_up 2>/dev/null
echo x >"$TB_SHARE/f.txt"
chmod a+rw "$TB_SHARE/f.txt"

mean_ms() {  # mean_ms DIVISOR CMD...  -- mean wall time of RUNS runs of CMD, in ms, divided by DIVISOR
    local div="$1"; shift
    local t0 t1
    t0=$(date +%s%N)
    for _ in $(seq 1 "$runs"); do "$@" >/dev/null; done
    t1=$(date +%s%N)
    awk -v ns="$((t1 - t0))" -v runs="$runs" -v div="$div" 'BEGIN { printf "%.1f", ns / 1e6 / runs / div }'
}

report() {
    local n
    n="$(smbstatus --json -s "$TB_CONF" | grep -o '"session_dialect"' | wc -l)"
    echo "$n session(s): smbstatus --json $(mean_ms 1 smbstatus --json -s "$TB_CONF") ms;" \
         "one snapshot through the live source $(mean_ms 2 "$probe" "$(command -v smbstatus)" "$TB_CONF") ms" \
         "(mean of $runs runs; load: $(cut -d' ' -f1 /proc/loadavg))"
}

# Each session's smbclient reads its commands from a FIFO of its own, which
# stays open (and the session with it) until the end.
holders=()
hold() {
    local fifo="$TB_DIR/hold.${#holders[@]}" fd
    mkfifo "$fifo"
    tb_smbclient_stdin "$1" <"$fifo" >/dev/null 2>&1 &
    exec {fd}>"$fifo"
    echo "open f.txt" >&"$fd"
    holders+=("$fd")
}
wait_sessions() {
    for _ in $(seq 1 100); do
        [ "$(smbstatus --json -s "$TB_CONF" | grep -o '"session_dialect"' | wc -l)" -ge "$1" ] && return 0
        sleep 0.1
    done
    return 1
}
hold "$TB_USER1"
wait_sessions 1
report
for i in $(seq 2 20); do if [ $((i % 2)) = 0 ]; then hold "$TB_USER2"; else hold "$TB_USER1"; fi; done
wait_sessions 20
report
for fd in "${holders[@]}"; do exec {fd}>&-; done
wait
