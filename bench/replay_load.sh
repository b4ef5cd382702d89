#!/usr/bin/env bash
# Replay speed: tovreplay over a generated capture of 200 clients (1 M frames
# by default); the files the CREATE requests name do not exist. Prints
# frames and records a second.
#
#   bench/replay_load.sh TOVREPLAY [FRAMES=1000000] [SOURCE=state]
#
# SOURCE: `state`, with a state timeline of the clients' sessions; `wire`,
# without one, as a capture made elsewhere is replayed (the generated
# sign-ins name no user, so no record has a user); `smbstatus`, without one
# and with the settings' smbstatus the system's, which knows none of the
# sessions (what a replay of a release that asked it by default did).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
replay_bin="$(realpath "$1")"
frames="${2:-1000000}"
source="${3:-state}"
work="$(mktemp -d /tmp/tovreplay-bench.XXXXXX)"
trap '[ -z "${KEEP:-}" ] && rm -rf "$work"' EXIT

python3 "$here/gen_load.py" "$work/load" --frames "$frames"
mkdir -p "$work/run"
cp "$replay_bin" "$work/run/tovreplay"
args=()
case "$source" in
    state)
        # No smbstatus or testparm: the state comes from the timeline alone.
        printf '[Option]\nDBGmode=0\n[Server]\nSmbStatusPath=/nonexistent/smbstatus\n' >"$work/run/TOVagent.ini"
        args=(--state "$work/load/state.json") ;;
    wire) printf '[Option]\nDBGmode=0\n[Server]\nSmbStatusPath=/nonexistent/smbstatus\n' >"$work/run/TOVagent.ini" ;;
    smbstatus) printf '[Option]\nDBGmode=0\n' >"$work/run/TOVagent.ini" ;;
    *) echo "usage: $0 TOVREPLAY [FRAMES] [state|wire|smbstatus]" >&2; exit 2 ;;
esac
start="$(date +%s.%N)"
# Client names are looked up: nothing may leave the machine.
(cd "$work/run" && unshare -n ./tovreplay "${args[@]}" "$work/load/load.pcap" 10.231.7.1)
end="$(date +%s.%N)"
records="$(grep -c '' "$work/run/TOVagent.log")"
python3 - "$start" "$end" "$frames" "$records" <<'PY'
import sys
start, end, frames, records = map(float, sys.argv[1:])
t = end - start
print("tovreplay: %d frames, %d records in %.2f s: %.0f frames/s, %.0f records/s" % (frames, records, t, frames / t, records / t))
PY
grep -o 'server queries [0-9]*' "$work/run/TOVagentERR.log" || true
