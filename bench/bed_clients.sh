#!/usr/bin/env bash
# Real clients on the Samba test bed, none held open for the agent: one
# smbclient session of N file operations that ends with its work, or N short
# sessions of one operation each. tovagent captures live (real smbstatus),
# tcpdump records the same traffic. Prints the CREATE and rename SET_INFO
# requests on the wire that make records, the records written, the kinds,
# the smbstatus runs, and how long after the clients' end the last record
# came.
#
#   bench/bed_clients.sh TOVAGENT one-session N
#   bench/bed_clients.sh TOVAGENT short-sessions N
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
e2e="$here/../tests/e2e"
agent_bin="$(realpath "$1")" mode="$2" count="$3"
command -v tshark >/dev/null || { echo "needs tshark" >&2; exit 2; }

# shellcheck source=tests/e2e/testbed.sh
source "$e2e/testbed.sh"
# shellcheck source=tests/e2e/agent_bed.sh
source "$e2e/agent_bed.sh"
TB_NO_TRAP=1
trap bench_bed_down EXIT
tb_up
work="$TB_DIR/bench"
mkdir -p "$work"
head -c 2000 /dev/urandom >"$work/payload.bin"

# smbstatus runs, counted through a wrapper the agent is pointed at.
cat >"$work/smbstatus" <<EOF
#!/bin/sh
echo run >>"$work/runs.txt"
exec /usr/bin/smbstatus "\$@"
EOF
# testparm is looked for beside smbstatus.
printf '#!/bin/sh\nexec /usr/bin/testparm "$@"\n' >"$work/testparm"
chmod +x "$work/smbstatus" "$work/testparm"
: >"$work/runs.txt"

bench_record_wire "$work/wire.pcap"
# The agent asks the wrapper, not smbstatus itself.
bench_default_agent_settings "$work/smbstatus"
ab_start_agent "$agent_bin" "$work/agent"
: >"$work/runs.txt"

# The operations of step I: put, get, rename, delete and mkdir in turn.
op() {
    local i="$1"
    case $((i % 5)) in
        0) printf 'put %s f%05d.txt\n' "$work/payload.bin" "$i" ;;
        1) printf 'get f%05d.txt %s/back.bin\n' "$((i - 1))" "$work" ;;
        2) printf 'rename f%05d.txt r%05d.txt\n' "$((i - 2))" "$i" ;;
        3) printf 'del r%05d.txt\n' "$((i - 1))" ;;
        4) printf 'mkdir d%05d\n' "$i" ;;
    esac
}

start="$(date +%s.%N)"
case "$mode" in
    one-session)
        for i in $(seq 0 $((count - 1))); do op "$i"; done >"$work/ops.txt"
        tb_smbclient_stdin "$TB_USER1" <"$work/ops.txt" >"$work/client.log" 2>&1
        ;;
    short-sessions)
        # One operation a session; a file to get, rename and delete exists first.
        for i in $(seq 0 $((count - 1))); do
            case $((i % 3)) in
                0) tb_smbclient "$TB_USER1" "put $work/payload.bin s$i.txt" ;;
                1) tb_smbclient "$TB_USER1" "rename s$((i - 1)).txt t$i.txt" ;;
                2) tb_smbclient "$TB_USER1" "del t$((i - 1)).txt" ;;
            esac
        done >"$work/client.log" 2>&1
        ;;
    *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
clients_done="$(date +%s.%N)"

data="$work/agent/TOVagent.log"
last_change="$(bench_quiet_since "$data" 5 "$clients_done")"
runs="$(wc -l <"$work/runs.txt")"
ab_stop_agent
bench_stop_wire
touch "$data"

# Requests that make records: CREATE with a name on a tree other than IPC$,
# and SET_INFO renames.
wire_creates="$(tshark -r "$work/wire.pcap" -Y 'smb2.cmd == 5 && smb2.flags.response == 0 && smb2.filename != "" && !(smb2.tree contains "IPC$")' 2>/dev/null | wc -l)"
wire_renames="$(tshark -r "$work/wire.pcap" -Y 'smb2.cmd == 17 && smb2.flags.response == 0 && smb2.file_info.infolevel == 10' 2>/dev/null | wc -l)"
file_records="$(awk -F, '$2 == "Access" && $14 != ""' "$data" | wc -l)"
echo "== $mode $count, $(awk -v s="$start" -v e="$clients_done" 'BEGIN {printf "%.1f", e - s}') s of client work"
echo "wire: $wire_creates CREATE + $wire_renames rename SET_INFO requests that make records"
echo "data log: $file_records file-level records, $(grep -c ',Connect,' "$data" || true) Connect"
echo "kinds: $(awk -F, '$2 == "Access" && $14 != "" {k[$14]++} END {for (x in k) printf "%s=%d ", x, k[x]}' "$data")"
# One account must have one spelling in every record.
echo "users: $(awk -F, '{u[$11]++} END {for (x in u) printf "%s=%d ", x, u[x]}' "$data")"
echo "smbstatus runs: $runs"
head -n 4 "$data" | cut -c1-200
python3 -c "print('last record %.2f s after the clients ended' % max(0.0, $last_change - $clients_done))"
