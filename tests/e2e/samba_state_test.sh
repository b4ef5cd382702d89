#!/usr/bin/env bash
# The live source against a real private smbd: while a smbclient session
# holds a file open, the session snapshot carries the client's address and
# user name, and the open file's Path and ShareRelativePath give the share's
# folder.  Usage: samba_state_test.sh PATH/TO/tov_state_probe   (needs root)
set -euo pipefail
probe="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# shellcheck source=cannot_run.sh
source "$here/cannot_run.sh"
need_root "network namespaces and a private smbd"
need_commands ip smbd smbclient smbstatus smbpasswd

# shellcheck source=testbed.sh
source "$here/testbed.sh"
fail() { echo "FAIL: $*" >&2; [ -n "${rows:-}" ] && printf '%s\n' "$rows" >&2; exit 1; }

export TB_NET="${TB_NET:-10.231.41}"
tb_up
mkdir -p "$TB_SHARE/sub dir"
echo held >"$TB_SHARE/sub dir/held.txt"
chmod -R a+rwX "$TB_SHARE"

# smbclient reads its commands from a FIFO that stays open until we are done.
mkfifo "$TB_DIR/commands"
tb_smbclient_stdin "$TB_USER1" <"$TB_DIR/commands" >"$TB_DIR/smbclient.out" 2>&1 &
client=$!
exec 3>"$TB_DIR/commands"
echo 'open "sub dir/held.txt"' >&3

# Until the session set-up ends Samba names the user "(auth in progress)",
# and a listing taken while the open is being made may show the file before
# its session counts it: wait (bounded) for the settled state, the user
# known, the file open and counted.
rows=
for _ in $(seq 1 50); do
    rows="$("$probe" "$(command -v smbstatus)" "$TB_CONF")"
    if grep -qP "^session\t[^\t]*\t$TB_USER1\t[^\t]*\t1\t" <<<"$rows" && grep -q '^open' <<<"$rows"; then break; fi
    sleep 0.2
done

session="$(grep -P "^session\t" <<<"$rows" || true)"
[ "$(wc -l <<<"$session")" -eq 1 ] && [ -n "$session" ] || fail "expected one session"
IFS=$'\t' read -r _ address user dialect opens session_id <<<"$session"
[ "$address" = "$TB_CLI_IP" ] || fail "session address '$address', want $TB_CLI_IP"
[ "$user" = "$TB_USER1" ] || fail "session user '$user', want $TB_USER1"
[ "$dialect" = "3.1.1" ] || fail "session dialect '$dialect'"
[ "$opens" = 1 ] || fail "session NumOpens '$opens'"

open="$(grep -P "^open\t" <<<"$rows" || true)"
[ -n "$open" ] || fail "no open file while smbclient holds one"
IFS=$'\t' read -r _ path relative oaddress ouser osession <<<"$open"
[ "$path" = "$TB_SHARE/sub dir/held.txt" ] || fail "Path '$path'"
[ "$relative" = "sub dir/held.txt" ] || fail "ShareRelativePath '$relative'"
[ "${path%"$relative"}" = "$TB_SHARE/" ] || fail "share folder from Path '${path%"$relative"}'"
[ -d "${path%"$relative"}" ] || fail "share folder is not a folder"
[ "$oaddress" = "$TB_CLI_IP" ] && [ "$ouser" = "$TB_USER1" ] && [ "$osession" = "$session_id" ] ||
    fail "open file's session '$oaddress' '$ouser' '$osession'"

echo quit >&3
exec 3>&-
wait "$client" || true
echo "samba live state: OK"
