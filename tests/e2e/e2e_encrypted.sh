#!/usr/bin/env bash
# An encrypted session read with the server's own keys. The bed's smbd
# requires encryption ("server smb encrypt = required"); the agent is given
# the bed's NT hashes ("pdbedit -L -w", mode 0600) as its NtHashes file. An
# smbclient session that uploads, renames and deletes a file (and uploads
# one larger than the agent keeps of a transform), one at SMB
# 3.0.2 that uploads one, and two impacket sessions (SMB 3.0, AES-128-CCM:
# put, get, rename and delete; one put) then have every record, live and in
# a replay of the recording with --nt-hashes; a replay without the file
# names each session in one Warn line saying that no
# NtHashes file is set, and records nothing of it; a hashes file others may
# read is refused at start. Then an agent with NtHashes=pdbedit reads the
# bed's passdb itself: a session of tovuser1, and one of a user added to the
# passdb while it runs. No log holds a hash.
#
#   e2e_encrypted.sh TOVAGENT TOVREPLAY
#
# Needs root, Samba's tools and tcpdump: without them skipped (exit 77), in
# CI failed. Set E2E_ARTIFACTS=DIR to keep the logs and the capture.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
[ "$#" -eq 2 ] || { echo "usage: $0 TOVAGENT TOVREPLAY" >&2; exit 2; }
agent_bin="$(realpath "$1")"
replay_bin="$(realpath "$2")"
PY=/usr/bin/python3

# shellcheck source=tests/e2e/e2e_lib.sh
source "$here/e2e_lib.sh"
e2e_require ip smbd smbclient smbstatus testparm tcpdump pdbedit

tcpdump_pid=''
cleanup() {
    local rc=$?
    set +e
    ab_stop_agent TERM
    [ -n "$tcpdump_pid" ] && { kill -INT "$tcpdump_pid" 2>/dev/null; wait "$tcpdump_pid"; }
    if [ "$rc" -ne 0 ] && [ -d "${work:-}" ]; then
        e2e_show_runs "$work/agent" "$work/replay-keys" "$work/replay-none" "$work/agent-pdbedit"
        cat "$work/sc.log" "$work/impacket.log" >&2 2>/dev/null
    fi
    if [ -n "${E2E_ARTIFACTS:-}" ] && [ -d "${work:-}" ]; then
        mkdir -p "$E2E_ARTIFACTS" && cp -r "$work"/. "$E2E_ARTIFACTS"/ && rm -f "$E2E_ARTIFACTS"/*/tov{agent,replay}
        rm -f "$E2E_ARTIFACTS/nthashes"
    fi
    tb_down
    exit "$rc"
}
TB_NO_TRAP=1
trap cleanup EXIT
trap 'exit 130' INT TERM
trap 'exit 141' PIPE

phase "test bed, encryption required"
e2e_bed_up
sed -i 's/^\( *server smb encrypt =\).*/\1 required/' "$TB_CONF"
kill -HUP "$TB_SMBD_PID"
(umask 077 && tb_srv pdbedit -s "$TB_CONF" -L -w >"$work/nthashes")
grep -q "^$TB_USER1:" "$work/nthashes" || fail "pdbedit does not list $TB_USER1: $(cut -d: -f1 "$work/nthashes")"

ip netns exec "$TB_SRV_NS" tcpdump -i "$TB_SRV_IF" -s 65535 -U -n --immediate-mode -w "$work/veth.pcap" 2>"$work/tcpdump.err" &
tcpdump_pid=$!
tb_wait_file "$work/veth.pcap" 20 || fail "tcpdump did not start"

phase "tovagent with NtHashes: live capture on $TB_SRV_IF"
AB_NT_HASHES="$work/nthashes" ab_start_agent "$agent_bin" "$work/agent" 4

phase "smbclient, encrypted: put sealed.txt and big.bin, rename sealed.txt to sealed-final.txt, delete both"
printf 'sealed in transit\n' >"$work/sealed.txt"
# The client asks for encryption too: a client that comes before smbd has
# reloaded its configuration is encrypted all the same.
TB_SMBCLIENT_OPTS=(--client-protection=encrypt)
# big.bin's WRITE is larger than the agent keeps of a transform: counted,
# passed over, and the session read on behind it.
head -c 300000 /dev/urandom >"$work/big.bin"
tb_smbclient "$TB_USER1" "put $work/sealed.txt sealed.txt" "put $work/big.bin big.bin" \
    "rename sealed.txt sealed-final.txt" "del sealed-final.txt" "del big.bin" >"$work/sc.log" 2>&1 ||
    fail "smbclient failed"
[ ! -e "$TB_SHARE/sealed-final.txt" ] || fail "smbclient did not delete sealed-final.txt"
phase "smbclient at SMB 3.0.2 (keys without a preauth hash), encrypted: put sealed-302.txt"
TB_SMBCLIENT_OPTS=(--client-protection=encrypt --option='client max protocol=SMB3_02')
tb_smbclient "$TB_USER2" "put $work/sealed.txt sealed-302.txt" >>"$work/sc.log" 2>&1 || fail "smbclient (SMB 3.0.2) failed"
TB_SMBCLIENT_OPTS=()
[ -e "$TB_SHARE/sealed-302.txt" ] || fail "smbclient (SMB 3.0.2) did not write sealed-302.txt"
phase "impacket, encrypted at SMB 3.0: put, get, rename and delete imp.txt; then a session that puts imp-short.txt"
tb_impacket "$TB_USER2" --encrypt put "$work/sealed.txt" imp.txt get imp.txt "$work/imp.back" \
    rename imp.txt imp-final.txt delete imp-final.txt >"$work/impacket.log" 2>&1 || fail "impacket failed"
cmp -s "$work/sealed.txt" "$work/imp.back" || fail "impacket read back something else"
tb_impacket "$TB_USER1" --encrypt put "$work/sealed.txt" imp-short.txt >>"$work/impacket.log" 2>&1 ||
    fail "impacket (one put) failed"
[ -e "$TB_SHARE/imp-short.txt" ] || fail "impacket did not write imp-short.txt"

ab_wait_idle 3 || fail "tovagent did not settle"
ab_stop_agent TERM || fail "tovagent did not end on SIGTERM"
size=-1
until [ "$size" = "$(stat -c %s "$work/veth.pcap")" ]; do size="$(stat -c %s "$work/veth.pcap")"; sleep 1; done
kill -INT "$tcpdump_pid"; wait "$tcpdump_pid" || true; tcpdump_pid=''

# The upload, the rename and the delete, each with its record of tovuser1
# (data-log lines end in CR LF).
check_records() {
    local lines
    lines="$(tr -d '\r' <"$1/TOVagent.log")"
    grep -q ",$TB_USER1,.*/sealed\.txt\$" <<<"$lines" || fail "$1: no record of sealed.txt"
    grep -q ",$TB_USER1,.*,Rename,.*sealed\.txt >> sealed-final\.txt\$" <<<"$lines" || fail "$1: no Rename record"
    grep -q ",$TB_USER1,.*,Delete,.*/sealed-final\.txt\$" <<<"$lines" || fail "$1: no Delete record of sealed-final.txt"
    grep -q ",$TB_USER2,.*/sealed-302\.txt\$" <<<"$lines" || fail "$1: no record of sealed-302.txt (SMB 3.0.2)"
    grep -q ",$TB_USER1,.*,Delete,.*/big\.bin\$" <<<"$lines" || fail "$1: no Delete record of big.bin"
    # impacket opens a file it puts or gets with DELETE access among others.
    [ "$(grep -c ",$TB_USER2,.*/imp\.txt\$" <<<"$lines")" -ge 2 ] || fail "$1: no records of impacket's put and get of imp.txt"
    grep -q ",$TB_USER2,.*,Rename,.*imp\.txt >> imp-final\.txt\$" <<<"$lines" || fail "$1: no Rename record of impacket's"
    grep -q ",$TB_USER2,.*,Delete,.*/imp-final\.txt\$" <<<"$lines" || fail "$1: no Delete record of imp-final.txt"
    grep -q ",$TB_USER1,.*/imp-short\.txt\$" <<<"$lines" || fail "$1: no record of impacket's one put"
    grep -q "Info.*encrypted messages too large to decrypt [1-9]" "$1/TOVagentERR.log" ||
        fail "$1: big.bin's WRITE not counted as too large to decrypt"
    ! grep -q 'is encrypted' "$1/TOVagentERR.log" || fail "$1: a session said to be unread: $(grep 'is encrypted' "$1/TOVagentERR.log")"
}
# NAME [OPTIONS...]: a replay of the recording in $work/NAME.
replay() {
    local dir="$work/$1"; shift
    mkdir -p "$dir"
    cp "$replay_bin" "$dir/tovreplay"
    printf '[Option]\nDBGmode=2\n[Server]\nSmbConfPath=%s\n' "$TB_CONF" >"$dir/TOVagent.ini"
    (cd "$dir" && tb_srv ./tovreplay "$@" "$work/veth.pcap" "$TB_SRV_IP") >"$dir/console.txt" 2>&1
}

phase "data log of the live run"
check_records "$work/agent"

phase "replay with --nt-hashes"
replay replay-keys --nt-hashes "$work/nthashes" || fail "tovreplay --nt-hashes failed: $(tail -n 5 "$work/replay-keys/console.txt")"
check_records "$work/replay-keys"

phase "replay without NT hashes: one Warn line that says why"
replay replay-none || fail "tovreplay failed: $(tail -n 5 "$work/replay-none/console.txt")"
warns="$(grep -c "Warn.*is encrypted: .*: no NtHashes file is set" "$work/replay-none/TOVagentERR.log" || true)"
[ "$warns" -eq 4 ] || fail "$warns Warn lines for the four unread sessions, not 4"
! grep -q 'sealed\|imp' "$work/replay-none/TOVagent.log" || fail "records of the unread sessions"

phase "a hashes file its group may read is refused"
cp "$work/nthashes" "$work/nthashes-open" && chmod 0640 "$work/nthashes-open"
if replay replay-open --nt-hashes "$work/nthashes-open"; then fail "tovreplay read a group-readable hashes file"; fi
grep -q "may be read by others than its owner" "$work/replay-open/console.txt" ||
    fail "no line refusing the open hashes file: $(cat "$work/replay-open/console.txt")"
rm -f "$work/nthashes-open"

phase "tovagent with NtHashes=pdbedit: the bed's passdb read by the agent"
AB_NT_HASHES=pdbedit ab_start_agent "$agent_bin" "$work/agent-pdbedit" 4
TB_SMBCLIENT_OPTS=(--client-protection=encrypt)
tb_smbclient "$TB_USER1" "put $work/sealed.txt pdb-before.txt" >>"$work/sc.log" 2>&1 || fail "smbclient failed"
phase "a user added to the passdb while the agent runs"
new_user=tovuser3
tb_add_user "$new_user" 'Tov-pass-3' || fail "cannot add $new_user"
deadline=$((SECONDS + 30))
until grep -q "Info.*the passdb changed: the NT hashes of 3 accounts are read again" "$work/agent-pdbedit/TOVagentERR.log"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the agent did not read the passdb again"
    sleep 0.2
done
tb_smbclient "$new_user" "put $work/sealed.txt pdb-added.txt" >>"$work/sc.log" 2>&1 || fail "smbclient ($new_user) failed"
TB_SMBCLIENT_OPTS=()
ab_wait_idle 3 || fail "tovagent did not settle"
ab_stop_agent TERM || fail "tovagent did not end on SIGTERM"
lines="$(tr -d '\r' <"$work/agent-pdbedit/TOVagent.log")"
grep -q ",$TB_USER1,.*/pdb-before\.txt\$" <<<"$lines" || fail "NtHashes=pdbedit: no record of pdb-before.txt"
grep -q ",$new_user,.*/pdb-added\.txt\$" <<<"$lines" || fail "NtHashes=pdbedit: no record of $new_user's pdb-added.txt"
! grep -q 'is encrypted' "$work/agent-pdbedit/TOVagentERR.log" || fail "NtHashes=pdbedit: a session said to be unread"

phase "no log holds a hash"
(umask 077 && tb_srv pdbedit -s "$TB_CONF" -L -w >"$work/nthashes")
for user in "$TB_USER1" "$TB_USER2" "$new_user"; do
    hash="$(awk -F: -v u="$user" '$1 == u { print $4 }' "$work/nthashes")"
    [ -n "$hash" ] || fail "pdbedit does not list $user"
    ! grep -rqi "$hash" "$work/agent" "$work/replay-keys" "$work/replay-none" "$work/replay-open" "$work/agent-pdbedit" ||
        fail "a log holds the NT hash of $user"
done

phase "encrypted sessions end to end: OK"
