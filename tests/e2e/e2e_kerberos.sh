#!/usr/bin/env bash
# Kerberos sign-ins at a domain member file server, read with the member's
# keytab. On the domain bed (domain_bed.sh: a Samba AD DC, the member smbd
# joined to it, a client), the agent watches the member's link with [Keys]
# Keytab= the member's keytab while domain users sign in with Kerberos:
# short sessions (connect, put, log off at once), a put/get/rename/delete
# session, encrypted sessions at SMB 3.1.1 and 3.0.2. Every request has its
# record naming the user as the member does (smbstatus: TOVDOM\alice), live
# and in a replay of the recording with --keytab and no state file; no log
# holds a key of the keytab.
#
#   e2e_kerberos.sh TOVAGENT TOVREPLAY
#
# Needs root, Samba's AD DC and member tools and tcpdump: without them
# skipped (exit 77), in CI failed. Set E2E_ARTIFACTS=DIR to keep the logs
# and the capture; DB_CACHE_DIR=DIR keeps the provisioned domain between
# runs (see domain_bed.sh).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
[ "$#" -eq 2 ] || { echo "usage: $0 TOVAGENT TOVREPLAY" >&2; exit 2; }
agent_bin="$(realpath "$1")"
replay_bin="$(realpath "$2")"
PY=/usr/bin/python3

# shellcheck source=tests/e2e/e2e_lib.sh
source "$here/e2e_lib.sh"
e2e_require ip samba samba-tool smbd winbindd wbinfo net smbclient smbstatus testparm tcpdump unshare setsid
[ -d /usr/share/samba/setup/ad-schema ] || cannot_run "samba-ad-provision missing (the AD schema files)"
# shellcheck source=tests/e2e/domain_bed.sh
source "$here/domain_bed.sh"

tcpdump_pid=''
cleanup() {
    local rc=$?
    set +e
    tb_sc_close
    ab_stop_agent TERM
    [ -n "$tcpdump_pid" ] && { kill -INT "$tcpdump_pid" 2>/dev/null; wait "$tcpdump_pid"; }
    if [ "$rc" -ne 0 ] && [ -d "${work:-}" ]; then
        e2e_show_runs "$work/agent" "$work/replay"
        cat "$work"/sc-*.log >&2 2>/dev/null
        db_logs
    fi
    if [ -n "${E2E_ARTIFACTS:-}" ] && [ -d "${work:-}" ]; then
        mkdir -p "$E2E_ARTIFACTS" && cp -r "$work"/. "$E2E_ARTIFACTS"/ && rm -f "$E2E_ARTIFACTS"/*/tov{agent,replay}
    fi
    db_down
    exit "$rc"
}
DB_NO_TRAP=1
trap cleanup EXIT
trap 'exit 130' INT TERM
trap 'exit 141' PIPE

# Every check is made and each one that fails is named before the test
# fails: what the agent cannot yet read shows whole in one run.
failed=0
check() {
    local what="$1"
    shift
    if "$@"; then echo "ok: $what"; else echo "FAIL: $what" >&2; failed=$((failed + 1)); fi
}

phase "domain bed"
db_up
work="$DB_DIR/e2e"
mkdir -p "$work"
chmod 0777 "$work"
printf 'short session\n' >"$work/short.txt"
printf 'put, read back, renamed, deleted\n' >"$work/work.txt"
printf 'sealed in transit\n' >"$work/sealed.txt"
# The keys as hex, to look for in the logs afterwards; outside $work, so
# kept artifacts hold none.
keys="$DB_DIR/keys.hex"
(umask 077 && "$PY" "$here/keytab_list.py" "$DB_KEYTAB" | awk '{ print $4 }' | sort -u >"$keys")
[ -s "$keys" ] || fail "no key in the member's keytab"

phase "the member names a Kerberos user $DB_WORKGROUP\\$DB_USER1"
tb_sc_open "$DB_USER1" "$work/sc-held.log"
tb_sc ls
tb_sc_sync
db_smbstatus --json >"$work/held.smbstatus.json"
tb_sc_close
user1="$("$PY" -c 'import json,sys; print(*[s["username"] for s in json.load(open(sys.argv[1]))["sessions"].values()])' \
    "$work/held.smbstatus.json")"
[ "$user1" = "$DB_WORKGROUP\\$DB_USER1" ] || fail "smbstatus names the session's user '$user1', not $DB_WORKGROUP\\$DB_USER1"
user2="$DB_WORKGROUP\\$DB_USER2"

ip netns exec "$DB_MEM_NS" tcpdump -i "$DB_MEM_IF" -s 65535 -U -n --immediate-mode -w "$work/member.pcap" \
    2>"$work/tcpdump.err" &
tcpdump_pid=$!
tb_wait_file "$work/member.pcap" 20 || fail "tcpdump did not start"

phase "tovagent with the member's keytab: live capture on $DB_MEM_IF"
AB_KEYTAB="$DB_KEYTAB" ab_start_agent "$agent_bin" "$work/agent" 4

# session LABEL USER CMDS...: one Kerberos smbclient session with
# DB_SMBCLIENT_OPTS.
session() {
    local label="$1" user="$2"
    shift 2
    db_smbclient "$user" "$@" >"$work/sc-$label.log" 2>&1 || fail "smbclient session $label failed"
}

phase "short Kerberos sessions of $DB_USER1: connect, put, log off"
for i in 1 2 3; do session "short-$i" "$DB_USER1" "put $work/short.txt short-$i.txt"; done
phase "a Kerberos session of $DB_USER2: put, get, rename, delete"
session work "$DB_USER2" "put $work/work.txt work.txt" "get work.txt $work/work.copy" \
    "rename work.txt work-renamed.txt" "del work-renamed.txt"
cmp -s "$work/work.txt" "$work/work.copy" || fail "get work.txt returned other bytes"
phase "an encrypted Kerberos session of $DB_USER1 (SMB 3.1.1): put, rename, delete"
DB_SMBCLIENT_OPTS=(--client-protection=encrypt)
session sealed "$DB_USER1" "put $work/sealed.txt sealed.txt" "rename sealed.txt sealed-final.txt" "del sealed-final.txt"
phase "an encrypted Kerberos session of $DB_USER2 (SMB 3.0.2): put"
DB_SMBCLIENT_OPTS=(--client-protection=encrypt --option='client max protocol=SMB3_02')
session sealed-302 "$DB_USER2" "put $work/sealed.txt sealed-302.txt"
DB_SMBCLIENT_OPTS=()
for f in short-1.txt short-2.txt short-3.txt sealed-302.txt; do
    [ -e "$DB_SHARE/$f" ] || fail "the sessions did not write $f"
done
if [ -e "$DB_SHARE/work-renamed.txt" ] || [ -e "$DB_SHARE/sealed-final.txt" ]; then
    fail "the sessions did not delete their files"
fi

ab_wait_idle 3 || fail "tovagent did not settle"
ab_stop_agent TERM || fail "tovagent did not end on SIGTERM"
size=-1
until [ "$size" = "$(stat -c %s "$work/member.pcap")" ]; do size="$(stat -c %s "$work/member.pcap")"; sleep 1; done
kill -INT "$tcpdump_pid"; wait "$tcpdump_pid" || true; tcpdump_pid=''

# has_record LOG USER ACTION PATH_END: a data-log line of USER whose kind
# (Connect) or action (Rename, Delete, ...) is ACTION, any when empty, and
# whose path ends in PATH_END (a share path or a network path: either
# separator). Lines end in CR LF; the user and the path go through the
# environment, where awk leaves backslashes alone.
has_record() {
    tr -d '\r' <"$1" | USER_NAME="$2" ACTION="$3" PATH_END="$4" awk -F, '
        $11 == ENVIRON["USER_NAME"] && (ENVIRON["ACTION"] == "" || $2 == ENVIRON["ACTION"] || $14 == ENVIRON["ACTION"]) {
            path = $15
            for (i = 16; i <= NF; i++) path = path "," $i
            gsub(/\\/, "/", path)
            tail = ENVIRON["PATH_END"]
            if (length(path) >= length(tail) && substr(path, length(path) - length(tail) + 1) == tail) { found = 1; exit }
        }
        END { exit !found }'
}

# check_records DIR: each request's record, with the user as the member names it.
check_records() {
    local log="$1/TOVagent.log" i
    for i in 1 2 3; do
        check "$1: short session $i's put of short-$i.txt by $user1" has_record "$log" "$user1" "" "/short-$i.txt"
    done
    check "$1: a share connection of $user1" has_record "$log" "$user1" Connect "/data/"
    check "$1: a share connection of $user2" has_record "$log" "$user2" Connect "/data/"
    check "$1: work.txt put and read by $user2" has_record "$log" "$user2" "" "/work.txt"
    check "$1: work.txt renamed by $user2" has_record "$log" "$user2" Rename "/work.txt >> work-renamed.txt"
    check "$1: work-renamed.txt deleted by $user2" has_record "$log" "$user2" Delete "/work-renamed.txt"
    check "$1: sealed.txt put by $user1, encrypted" has_record "$log" "$user1" "" "/sealed.txt"
    check "$1: sealed.txt renamed by $user1, encrypted" has_record "$log" "$user1" Rename "/sealed.txt >> sealed-final.txt"
    check "$1: sealed-final.txt deleted by $user1, encrypted" has_record "$log" "$user1" Delete "/sealed-final.txt"
    check "$1: sealed-302.txt put by $user2, encrypted at SMB 3.0.2" has_record "$log" "$user2" "" "/sealed-302.txt"
    check "$1: no session said to be unread" eval "! grep -q 'is encrypted' '$1/TOVagentERR.log'"
}

phase "data log of the live run"
check_records "$work/agent"

phase "replay of the recording with --keytab, no state file"
mkdir -p "$work/replay"
cp "$replay_bin" "$work/replay/tovreplay"
printf '[Option]\nDBGmode=2\n[Server]\nSmbConfPath=%s\n' "$DB_CONF" >"$work/replay/TOVagent.ini"
if (cd "$work/replay" && db_mem ./tovreplay --keytab "$DB_KEYTAB" "$work/member.pcap" "$DB_MEM_IP") \
        >"$work/replay/console.txt" 2>&1; then
    check_records "$work/replay"
else
    check "tovreplay --keytab ran: $(tail -n 3 "$work/replay/console.txt" | tr '\n' ' ')" false
fi

phase "no log holds a key of the keytab"
leaks() { grep -rqiF -f "$keys" "$work/agent" "$work/replay" --exclude=tovagent --exclude=tovreplay; }
check "no key in any log" eval '! leaks'

[ "$failed" -eq 0 ] || fail "$failed checks failed"
phase "Kerberos sign-ins end to end: OK"
