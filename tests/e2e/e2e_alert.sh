#!/usr/bin/env bash
# End to end: mass-change alerts. The agent runs on the bed with [Alert]
# ChangesPerMinute=300 and a Command that writes its environment to a file.
# First two users do a normal mix of work (uploads, reads, renames,
# deletes, a folder): no alert. Then one client renames 1,000 files in one
# session: exactly one alert, for that session, raised within seconds of the
# change that crossed the line, with one Warn line, one Alert record in the
# JSON log, the command run once with the session's details, and the
# metrics' alert counter and gauge. A replay of the run's capture alerts
# for the same session at the same change, and runs no command.
#
#   e2e_alert.sh TOVAGENT TOVREPLAY
#
# Needs root and Samba's tools: without them skipped (exit 77), in CI failed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
[ "$#" -eq 2 ] || { echo "usage: $0 TOVAGENT TOVREPLAY" >&2; exit 2; }
agent_bin="$(realpath "$1")"
replay_bin="$(realpath "$2")"
PY=/usr/bin/python3

# shellcheck source=tests/e2e/e2e_lib.sh
source "$here/e2e_lib.sh"
e2e_require ip smbd smbclient smbstatus testparm tcpdump "$PY"

readonly kLine=300 kRenames=1000
# From the crossing change's capture to the command: the decision delay
# (2 s) and the launcher's start, with room for a loaded machine.
readonly kMaxAlertDelaySec=6

tcpdump_pid=''
cleanup() {
    local rc=$?
    set +e
    tb_sc_close
    ab_stop_agent
    [ -n "$tcpdump_pid" ] && { kill -INT "$tcpdump_pid" 2>/dev/null; wait "$tcpdump_pid"; }
    if [ "$rc" -ne 0 ] && [ -d "${work:-}" ]; then
        e2e_show_runs "$work/agent"
        grep -h 'MassChanges\|AlertCommand' "$work/agent/TOVagentERR.log" >&2
    fi
    tb_down
    exit "$rc"
}
TB_NO_TRAP=1
trap cleanup EXIT
trap 'exit 130' INT TERM

# The alerts the command wrote, one file each.
alert_files() { find "$work/alerts" -name 'alert.*' ! -name '*.part' | sort; }

# "N" Alert records in the JSON log (of the agent, or of RUN), and the
# counted changes.
json_summary() {
    "$PY" - "$work/${1:-agent}/TOVagent.json" <<'EOF'
import json, sys
alerts = changes = 0
for line in open(sys.argv[1], encoding="utf-8"):
    r = json.loads(line)
    if r["record"] == "Alert":
        alerts += 1
    elif r["kind"] in ("Delete", "Rename", "Write", "New") and r["status"] in (None, "STATUS_SUCCESS") \
            and not (r["kind"] == "Rename" and r["file"] is not None):
        changes += 1
print(alerts, changes)
EOF
}

phase "test bed, with $kRenames files in the share before the agent starts"
e2e_bed_up
# Made on the server's disk: putting them over SMB would be a mass change
# of its own.
mkdir -p "$TB_SHARE/many" "$work/alerts" "$work/mix"
for i in $(seq 1 "$kRenames"); do : >"$TB_SHARE/many/f$i.txt"; done
chmod -R a+rwX "$TB_SHARE/many"
for i in $(seq 1 100); do head -c 2000 /dev/urandom >"$work/mix/doc$i.txt"; done

phase "tovagent with [Alert] ChangesPerMinute=$kLine and a command that writes its environment"
# No shell reads the setting: it is split into words; the shell here is
# the administrator's own, reading its details from the environment only.
# shellcheck disable=SC2016  # expanded by the command's shell, not here
command_text='/bin/sh -c '"'"'{ env; echo TEST_RAN_AT=$(date +%s.%N); } >"$0/alert.$$.part" && mv "$0/alert.$$.part" "$0/alert.$$"'"'"' '"$work/alerts"
ip netns exec "$TB_SRV_NS" tcpdump -i "$TB_SRV_IF" -s 65535 -U -n --immediate-mode -w "$work/veth.pcap" \
    'tcp port 445' 2>"$work/tcpdump.err" &
tcpdump_pid=$!  # ip netns exec becomes tcpdump: the pid to signal
tb_wait_file "$work/veth.pcap" 20 || fail "tcpdump did not start"
AB_METRICS_FILE="$work/agent/tovagent.prom" AB_INI_EXTRA="$(printf '[Alert]\nChangesPerMinute=%s\nCommand=%s' "$kLine" "$command_text")" \
    ab_start_agent "$agent_bin" "$work/agent" 4

phase "a normal work mix of two users"
mix=()
for i in $(seq 1 100); do mix+=("put $work/mix/doc$i.txt doc$i.txt"); done
for i in $(seq 1 20); do mix+=("rename doc$i.txt renamed$i.txt"); done
for i in $(seq 21 40); do mix+=("del doc$i.txt"); done
mix+=("get old.txt $work/old.copy" 'mkdir project' "put $work/upload.bin project/plan.bin" 'ls')
tb_smbclient "$TB_USER1" "${mix[@]}" >"$work/mix1.log" 2>&1 || fail "the mix of $TB_USER1 failed: $(tail -n 5 "$work/mix1.log")"
tb_impacket "$TB_USER2" put "$work/upload.bin" u2.bin get doc50.txt "$work/doc50.copy" rename u2.bin u2-final.bin \
    ls '*' >"$work/mix2.log" 2>&1 || fail "the mix of $TB_USER2 failed: $(tail -n 5 "$work/mix2.log")"
ab_wait_idle 3 || fail "tovagent did not settle after the mix"
read -r alerts changes < <(json_summary)
echo "normal mix: $changes changes counted, $alerts alerts"
[ "$changes" -ge 100 ] || fail "the mix gave only $changes counted changes: the counting missed them"
[ "$alerts" -eq 0 ] || fail "the normal mix raised $alerts alerts"
[ -z "$(alert_files)" ] || fail "the command ran after the normal mix"
! grep -q 'MassChanges' "$work/agent/TOVagentERR.log" || fail "a Warn line after the normal mix"

phase "one client renames $kRenames files, then holds its session"
before=$changes
renames=()
for i in $(seq 1 "$kRenames"); do renames+=("rename many/f$i.txt many/g$i.txt"); done
# One session that stays open after its last rename, so that the metrics
# are looked at while it lasts.
tb_sc_open "$TB_USER1" "$work/renames.log"
tb_sc "${renames[@]}"
tb_sc_sync 240 || fail "the renames did not end: $(tail -n 5 "$work/renames.log")"
! grep -q NT_STATUS "$work/renames.log" || fail "a rename failed: $(grep -m 3 NT_STATUS "$work/renames.log")"
[ -e "$TB_SHARE/many/g$kRenames.txt" ] || fail "the renames did not happen"

phase "metrics: the alert counted, the session in the gauge while it lasts"
gauge="^tovagent_alert_session_changes\{session_id=\"[0-9]+\",user=\"$TB_USER1\",client_ip=\"$TB_CLI_IP\",.*share=\"data\"\} [0-9]+\$"
metrics="$work/agent/tovagent.prom"
wait_metrics() {  # wait_metrics present|absent: the gauge, within 30 s (the file is written every 10 s)
    local deadline=$((SECONDS + 30))
    until { [ "$1" = present ] && grep -qE "$gauge" "$metrics" 2>/dev/null; } ||
        { [ "$1" = absent ] && [ -e "$metrics" ] && ! grep -q '^tovagent_alert_session_changes{' "$metrics"; }; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.5
    done
}
wait_metrics present || fail "no gauge of the alerting session: $(grep alert "$metrics")"
grep -E "$gauge" "$metrics"
grep -q '^tovagent_alerts_total 1$' "$metrics" || fail "tovagent_alerts_total is not 1: $(grep alerts_total "$metrics")"
tb_sc_close
# The session ended with smbclient's LOGOFF: the counter frees it.
wait_metrics absent || fail "the gauge stayed after the session ended: $(grep alert "$metrics")"
grep -q '^tovagent_alerts_total 1$' "$metrics" || fail "tovagent_alerts_total is not 1: $(grep alerts_total "$metrics")"
ab_wait_idle 3 || fail "tovagent did not settle after the renames"
ab_stop_agent TERM || fail "tovagent did not stop on SIGTERM"

phase "exactly one alert, for that session, within seconds of the crossing"
read -r alerts changes < <(json_summary)
echo "renames: $((changes - before)) changes counted, $alerts Alert records"
[ "$alerts" -eq 1 ] || fail "$alerts Alert records in the JSON log, not 1"
warns="$(grep -c '\[MassChanges\]\[[0-9]*\]\[Warn\]' "$work/agent/TOVagentERR.log" || true)"
[ "$warns" -eq 1 ] || fail "$warns Warn lines of mass changes, not 1"
grep '\[MassChanges\]' "$work/agent/TOVagentERR.log"
mapfile -t files < <(alert_files)
[ "${#files[@]}" -eq 1 ] || fail "the command ran ${#files[@]} times, not once"
grep -q 'AlertCommand.*exited with status 0' "$work/agent/TOVagentERR.log" || fail "the command's exit was not said"

"$PY" - "${files[0]}" "$work/agent/TOVagent.json" "$work/agent/TOVagent.log" "$kLine" "$kMaxAlertDelaySec" \
    "$TB_USER1" "$TB_CLI_IP" "$TB_SRV_IP" <<'EOF' || fail "the alert's details are wrong"
import csv, json, sys
env_file, json_log, data_log, line, max_delay, user, client, server = sys.argv[1:]
line, max_delay = int(line), float(max_delay)
env = dict(l.rstrip("\n").split("=", 1) for l in open(env_file) if "=" in l and l.startswith(("TOV_ALERT_", "TEST_")))
print("command's environment:", {k: v for k, v in sorted(env.items())})
records = [json.loads(l) for l in open(json_log, encoding="utf-8")]
alert = next(r for r in records if r["record"] == "Alert")
print("Alert record:", json.dumps(alert))
# The session that renamed: that of the data log's Rename lines of many/.
renamers = {r[3] for r in csv.reader(open(data_log, newline="")) if r[13] == "Rename" and "/many/" in r[14]}
problems = []
def expect(what, got, wanted):
    if got != wanted:
        problems.append(f"{what}: {got!r}, expected {wanted!r}")
expect("sessions that renamed", len(renamers), 1)
session = renamers.pop()
for key, wanted in (("SESSION_ID", session), ("USER", user), ("CLIENT_IP", client), ("SERVER_IP", server),
                    ("SHARE", "data"), ("CHANGES", str(line + 1)), ("WINDOW_SECONDS", "60"),
                    ("CHANGES_PER_MINUTE", str(line))):
    expect("TOV_ALERT_" + key, env.get("TOV_ALERT_" + key), wanted)
expect("the record's session", alert["session_id"], session)
expect("the record's user", alert["user"], user)
expect("the record's share", alert["share"], "data")
expect("the record's changes", alert["changes"], line + 1)
# The crossing change is the line's first past it among the session's
# counted changes in the minute before it.
counted = [r for r in records if r["record"] == "Access" and r["session_id"] == session
           and r["kind"] in ("Delete", "Rename", "Write", "New") and r["status"] in (None, "STATUS_SUCCESS")
           and not (r["kind"] == "Rename" and r["file"] is not None)]
crossing = counted[line] if len(counted) > line else None
if crossing is None:
    problems.append(f"only {len(counted)} counted changes of the session")
else:
    expect("the alert's time (the crossing change's)", alert["time"], crossing["time"])
delay = float(env["TEST_RAN_AT"]) - float(env["TOV_ALERT_TIME"])
print(f"the command ran {delay:.2f} s after the change that crossed the line")
if not 0 <= delay <= max_delay:
    problems.append(f"the command ran {delay:.2f} s after the crossing, more than {max_delay} s")
for p in problems:
    print("FAIL:", p, file=sys.stderr)
sys.exit(1 if problems else 0)
EOF

phase "a replay of the run's capture alerts alike and runs no command"
kill -INT "$tcpdump_pid"; wait "$tcpdump_pid" || true; tcpdump_pid=''
mkdir -p "$work/replay"
cp "$replay_bin" "$work/replay/tovreplay"
printf '[Option]\nDBGmode=2\n[Server]\nSmbConfPath=%s\n[Output]\nJsonLog=TOVagent.json\n[Alert]\nChangesPerMinute=%s\nCommand=%s\n' \
    "$TB_CONF" "$kLine" "$command_text" >"$work/replay/TOVagent.ini"
(cd "$work/replay" && tb_srv ./tovreplay "$work/veth.pcap" "$TB_SRV_IP") >"$work/replay/console.txt" 2>&1 ||
    fail "tovreplay failed: $(tail -n 5 "$work/replay/console.txt")"
read -r replay_alerts replay_changes < <(json_summary replay)
echo "replay: $replay_changes changes counted, $replay_alerts Alert records"
[ "$replay_alerts" -eq 1 ] || fail "the replay wrote $replay_alerts Alert records, not 1"
"$PY" - "$work/agent/TOVagent.json" "$work/replay/TOVagent.json" <<'EOF' || fail "the replay's alert differs"
import json, sys
from datetime import datetime
live, replay = ([json.loads(l) for l in open(p, encoding="utf-8") if '"record":"Alert"' in l][0] for p in sys.argv[1:])
for key in ("session_id", "user", "client_ip", "share", "changes"):
    if live[key] != replay[key]:
        sys.exit(f"FAIL: {key}: live {live[key]!r}, replay {replay[key]!r}")
# The same frame, stamped by the agent's capture and by tcpdump's.
apart = abs((datetime.fromisoformat(live["time"]) - datetime.fromisoformat(replay["time"])).total_seconds())
if apart > 0.001:
    sys.exit(f"FAIL: the alerts are {apart:.6f} s apart: live {live['time']}, replay {replay['time']}")
EOF
sleep 1
mapfile -t files < <(alert_files)
[ "${#files[@]}" -eq 1 ] || fail "the command ran in the replay"

phase "end to end: OK"
