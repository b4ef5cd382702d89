#!/usr/bin/env bash
# tovagent on the Samba test bed: started inside the server namespace the way
# an operator sets it up for unattended logging (AutoRun=1 in TOVagent.ini
# beside the executable), watched while it works, stopped as systemd or an
# operator stops it (SIGTERM or Ctrl+C).
#
# Source after testbed.sh, call after tb_up:
#
#   ab_start_agent BIN DIR [DBGMODE]   copy BIN into DIR, write DIR/TOVagent.ini,
#                                      start it in DIR on $TB_SRV_IF (by its
#                                      number), or on the adapter named
#                                      $AB_DEVICE_NAME when that is set (by
#                                      name); sets AB_AGENT_PID, AB_DIR;
#                                      with AB_NT_HASHES set, the agent's
#                                      [Keys] NtHashes is that file; with
#                                      AB_KEYTAB set, its [Keys] Keytab;
#                                      AB_METRICS_FILE: its [Output]
#                                      MetricsFile; AB_INI_EXTRA: lines
#                                      added at the end (more sections)
#   ab_wait_idle [QUIET] [MAX]         return once the agent has handled every
#                                      frame so far (debug log quiet QUIET s)
#   ab_stop_agent [SIGNAL]             SIGNAL (default INT) to the agent's pid,
#                                      wait for its end
#   ab_device_number IFACE             the adapter's number in libpcap's list
#   ab_add_client_address ADDR         second address on the client end of the veth
#
# A bed whose server needs more than its network namespace (the domain
# bed's member has its own mount namespace too) sets AB_SERVER_EXEC to the
# command prefix that runs a program there and execs it.
#
# The agent writes its three logs in its working folder (DIR) until menu
# choice 2 runs, which it never does here: DIR/TOVagent.log is the data log,
# DIR/TOVagent.json its JSON log.

AB_AGENT_PID=
AB_DIR=
AB_SERVER_EXEC=()

_ab_log() { printf 'agent-bed: %s\n' "$*" >&2; }

# The number the device menu gives IFACE: tcpdump -D lists the adapters in
# pcap_findalldevs order, as the agent's own device list does.
ab_device_number() {
    tb_srv tcpdump -D 2>/dev/null | awk -v ifc="$1" '
        { n = $0; sub(/\..*/, "", n); name = $0; sub(/^[0-9]+\./, "", name); sub(/ .*/, "", name) }
        name == ifc { print n; found = 1; exit }
        END { if (!found) exit 1 }'
}

ab_add_client_address() {
    tb_cli ip addr add "$1/24" dev "$TB_CLI_IF"
}

# The settings an operator would write for unattended logging on this bed,
# on the adapter of number NUMBER or, when given, of name NAME.
_ab_write_ini() {
    local ini="$1" number="$2" dbgmode="$3" name="${4:-}"
    cat >"$ini" <<EOF
[Option]
AutoRun=1
DeviceSetNo=$number
DBGmode=$dbgmode
; frames reach the agent within 100 ms of their capture
PCAP_ReadTimeout=100

[Server]
SmbStatusPath=/usr/bin/smbstatus
SmbConfPath=$TB_CONF

[Output]
JsonLog=TOVagent.json
MetricsFile=${AB_METRICS_FILE:-}

[Capture]
DeviceName=$name
EOF
    if [ -n "${AB_NT_HASHES:-}${AB_KEYTAB:-}" ]; then printf '\n[Keys]\n' >>"$ini"; fi
    if [ -n "${AB_NT_HASHES:-}" ]; then printf 'NtHashes=%s\n' "$AB_NT_HASHES" >>"$ini"; fi
    if [ -n "${AB_KEYTAB:-}" ]; then printf 'Keytab=%s\n' "$AB_KEYTAB" >>"$ini"; fi
    if [ -n "${AB_INI_EXTRA:-}" ]; then printf '\n%s\n' "$AB_INI_EXTRA" >>"$ini"; fi
}

ab_start_agent() {
    local bin="$1" dir="$2" dbgmode="${3:-4}" device number=0
    if [ -n "${AB_DEVICE_NAME:-}" ]; then
        device="$AB_DEVICE_NAME"
    else
        number="$(ab_device_number "$TB_SRV_IF")" || { _ab_log "$TB_SRV_IF not in the adapter list"; return 1; }
        device="$number ($TB_SRV_IF)"
    fi
    mkdir -p "$dir"
    cp "$bin" "$dir/tovagent"
    _ab_write_ini "$dir/TOVagent.ini" "$number" "$dbgmode" "${AB_DEVICE_NAME:-}"
    AB_DIR="$dir"
    # ip netns exec replaces itself with the agent, so $! is the agent's pid.
    # With AutoRun=1 the menu reads nothing; stdin at its end is fine.
    local -a in_server=(ip netns exec "$TB_SRV_NS")
    if [ "${#AB_SERVER_EXEC[@]}" -gt 0 ]; then in_server=("${AB_SERVER_EXEC[@]}"); fi
    (cd "$dir" && exec "${in_server[@]}" ./tovagent </dev/null >"$dir/console.txt" 2>&1) &
    AB_AGENT_PID=$!
    local deadline=$((SECONDS + 30))
    until grep -q 'Stop \[Ctrl + c\]' "$dir/console.txt" 2>/dev/null; do
        if ! kill -0 "$AB_AGENT_PID" 2>/dev/null; then
            _ab_log "tovagent ended during start-up:"; cat "$dir/console.txt" >&2; return 1
        fi
        if [ "$SECONDS" -ge "$deadline" ]; then _ab_log "tovagent did not start logging"; return 1; fi
        sleep 0.1
    done
    _ab_log "tovagent (pid $AB_AGENT_PID) logging on adapter $device in $dir"
}

# The agent decides each message DecideDelayMs after its capture; a caller
# that reads the live logs without stopping the agent waits here until no
# debug-log line came for QUIET seconds (the agent at DBGmode 4 traces every
# SMB2 frame it decides). No client needs to wait for it.
ab_wait_idle() {
    local max="${2:-120}" log="$AB_DIR/TOVagentDBG.log"
    local deadline=$((SECONDS + max)) last=-1 size still=0 needed=$((${1:-2} * 5))
    while :; do
        kill -0 "$AB_AGENT_PID" 2>/dev/null || { _ab_log "tovagent is gone"; return 1; }
        size="$(stat -c %s "$log" 2>/dev/null || echo 0)"
        if [ "$size" != "$last" ]; then
            last="$size" still=0
        elif [ $((still += 1)) -ge "$needed" ]; then
            return 0
        fi
        if [ "$SECONDS" -ge "$deadline" ]; then _ab_log "tovagent still busy after ${max}s"; return 1; fi
        sleep 0.2
    done
}

# SIGINT (Ctrl+C) or SIGTERM (systemd's stop): the agent decides every
# message it queued before it ends.
ab_stop_agent() {
    local signal="${1:-INT}"
    [ -n "$AB_AGENT_PID" ] || return 0
    kill -"$signal" "$AB_AGENT_PID" 2>/dev/null || true
    local i
    for i in $(seq 1 300); do
        kill -0 "$AB_AGENT_PID" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$AB_AGENT_PID" 2>/dev/null; then
        _ab_log "tovagent did not end on SIG$signal"; kill -KILL "$AB_AGENT_PID" 2>/dev/null || true
        wait "$AB_AGENT_PID" 2>/dev/null || true
        AB_AGENT_PID=
        return 1
    fi
    wait "$AB_AGENT_PID" 2>/dev/null || true
    AB_AGENT_PID=
}
