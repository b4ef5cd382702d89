#!/usr/bin/env bash
# tovagent at work on a real Samba server, in a sandbox: installs what is
# missing, builds, starts a private smbd in a network namespace of its own,
# starts tovagent beside it (automatic start, live capture), lets two users
# work on the share with smbclient and an impacket client, and shows each
# data-log line as the agent writes it. Everything it starts is removed at
# the end, also after an error or Ctrl+C; the three logs are kept in a
# folder under /tmp. Run as root on Debian 12; takes a few minutes, most of
# them the first build.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
if [ "$(id -u)" -ne 0 ]; then
    echo "Run as root: the demo creates network namespaces and a private Samba server." >&2
    exit 1
fi

if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold='' plain=''; fi
say() { printf '\n%s%s%s\n' "$bold" "$*" "$plain"; }

say "Installing what is missing and building tovagent"
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target tovagent

# shellcheck source=tests/e2e/testbed.sh
source tests/e2e/testbed.sh
# shellcheck source=tests/e2e/agent_bed.sh
source tests/e2e/agent_bed.sh

keep="$(mktemp -d /tmp/tovagent-demo.XXXXXX)"
watcher=''
cleanup() {
    local rc=$?
    set +e
    tb_sc_close
    ab_stop_agent
    [ -n "$watcher" ] && wait "$watcher"
    [ -n "${AB_DIR:-}" ] && cp "$AB_DIR"/TOVagent*.log "$AB_DIR/TOVagent.ini" "$keep"/ 2>/dev/null
    tb_down
    exit "$rc"
}
TB_NO_TRAP=1
trap cleanup EXIT
trap 'exit 130' INT TERM

say "Starting a private Samba server (share [data]) and two client machines"
tb_up
client2="${TB_CLI_IP%.*}.3"
ab_add_client_address "$client2"
printf 'Minutes of the March meeting\n' >"$TB_SHARE/minutes.txt"
touch -d '3 days ago' "$TB_SHARE/minutes.txt"
chmod 0666 "$TB_SHARE/minutes.txt"
printf 'Q3 figures\n' >"$TB_DIR/report.txt"

say "Starting tovagent in the server's namespace (AutoRun=1: no input, captures on $TB_SRV_IF)"
ab_start_agent "$root/build/tovagent" "$TB_DIR/agent" 4
sed 's/^/  /' "$AB_DIR/console.txt"

say "Data log (TOVagent.log), one line per share connection and per file access:"
echo "  time, record, process id, session id, tree id, server ip, port, client ip, port,"
echo "  client name, user, seconds idle, seconds since the session began, access kind, path"
touch "$AB_DIR/TOVagent.log"
# tail ends by itself once the agent is gone.
tail -n +1 -F --pid="$AB_AGENT_PID" "$AB_DIR/TOVagent.log" 2>/dev/null | sed -u 's/\r$//; s/^/  | /' &
watcher=$!

step() {
    printf '\n  %s\n' "$1"
    shift
    tb_sc "$@"
    tb_sc_sync
    # The agent asks Samba for the sessions at every frame, so it trails the
    # client; the session stays open until it has caught up.
    ab_wait_idle
}

say "$TB_USER1 connects from $TB_CLI_IP with smbclient"
tb_sc_open "$TB_USER1" "$TB_DIR/smbclient.log"
step "> lists the share (the Connect and share-level Access lines)" 'ls'
step "> reads minutes.txt, last written 3 days ago (View)" "get minutes.txt $TB_DIR/minutes.copy"
step "> uploads report.txt" "put $TB_DIR/report.txt report.txt"
step "> renames it to report-final.txt (Rename, with the new name)" 'rename report.txt report-final.txt'
step "> deletes minutes.txt (Delete)" 'del minutes.txt'
tb_sc_close

say "$TB_USER2 connects from $client2 with an impacket client, uploads and reads a file"
tb_impacket "$TB_USER2" --source "$client2" put "$TB_DIR/report.txt" notes.txt get report-final.txt - \
    mark "$TB_DIR/done" waitfor "$TB_DIR/go" >/dev/null &
tb_wait_file "$TB_DIR/done" 60
ab_wait_idle
touch "$TB_DIR/go"
wait $!

say "Stopping tovagent with Ctrl+C (SIGINT to pid $AB_AGENT_PID)"
ab_stop_agent
wait "$watcher"
watcher=''
say "Done. The three logs and the settings file are kept in $keep"
