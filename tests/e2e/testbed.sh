#!/usr/bin/env bash
# Network-namespace Samba test bed.
#
# Builds two network namespaces joined by a veth pair, runs a private smbd
# (own smb.conf, own state/lock/private/cache folders; nothing of the
# machine's own Samba is read or touched) in the server namespace, and offers
# helpers to drive SMB2 clients from the client namespace.
#
# Use as a library (must run as root):
#
#   source tests/e2e/testbed.sh
#   tb_up                      # sets TB_* variables, installs an EXIT/INT/TERM trap
#   tb_smbclient "$TB_USER1" 'ls' 'put /etc/hostname h.txt'
#   tb_impacket "$TB_USER2" ls '*' get h.txt /tmp/h.copy
#   tb_smbstatus --json        # = ip netns exec $TB_SRV_NS smbstatus -s $TB_CONF --json
#   tb_down                    # idempotent; also run by the trap
#
# Functions (all need tb_up first):
#   tb_srv CMD... / tb_cli CMD...    run CMD in the server / client namespace
#   tb_smbclient USER CMD...         one smbclient session running CMDs
#   tb_smbclient_stdin USER [OPTS]   one smbclient session reading commands from stdin
#   tb_sc_open USER [LOG]; tb_sc CMD...; tb_sc_sync; tb_sc_close
#                                    smbclient session paused/resumed by the caller
#   tb_impacket USER OP ARGS...      one impacket session (see impacket_client.py)
#   tb_smbstatus [ARGS]              smbstatus of the bed (default --json)
#   tb_pass USER                     password of a test user
#   tb_add_user USER PASS            one more test user, in the bed's passdb
#   tb_wait_file FILE [SECS]         bounded wait for a file to appear
#   tb_smbd_log                      print the tail of smbd's logs to stderr
#
# or as a command:
#
#   tests/e2e/testbed.sh run CMD [ARGS...]   # bed up, run CMD with TB_* and the
#                                            # functions exported, bed down
#   tests/e2e/testbed.sh up                  # bed up, print TB_* assignments, leave it running
#   tests/e2e/testbed.sh down STATEFILE      # tear down a bed started with "up"
#
# Several beds may run at once (other shells, other people): names carry the
# PID, addresses live in each bed's own namespaces, and the machine-wide unix
# users tovuser1/tovuser2 are shared (created when missing, deleted by the
# last bed to go down if a bed created them; see _tb_add_user).
#
# Knobs (environment, read by tb_up):
#   TB_SHARE_DIR   folder exported as [data]; default "$TB_DIR/share".  If it
#                  does not exist it is created (and removed by tb_down).
#   TB_NET         first three octets of the veth /24; default 10.231.7
#   TB_NET6        the veth's IPv6 /64 without its "::"; default fd00:231:7
#   TB_NO_TRAP=1   do not install the EXIT/INT/TERM trap (caller calls tb_down)
#   TB_SMBD_ARGS   extra arguments for smbd (e.g. "-d 3")
#   TB_WAIT_SECS   bound for waiting on port 445; default 15

TB_E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/e2e/netns_lib.sh
source "$TB_E2E_DIR/netns_lib.sh"

_tb_log() { printf 'testbed: %s\n' "$*" >&2; }

# Run a command inside the server / client namespace.
tb_srv() { ip netns exec "$TB_SRV_NS" "$@"; }
tb_cli() { ip netns exec "$TB_CLI_NS" "$@"; }

# Password of one of the test users.
tb_pass() {
    local extra
    case "$1" in
        "$TB_USER1") printf '%s' "$TB_PASS1" ;;
        "$TB_USER2") printf '%s' "$TB_PASS2" ;;
        *)
            for extra in "${TB_EXTRA_USERS[@]}"; do
                if [ "${extra%%:*}" = "$1" ]; then printf '%s' "${extra#*:}"; return 0; fi
            done
            _tb_log "unknown test user '$1'"; return 1 ;;
    esac
}

# tb_add_user USER PASS  -- one more test user (a unix account and an account
# in the bed's passdb), for example while an agent runs; the unix account
# goes as tovuser1's does, the passdb with the bed.
TB_EXTRA_USERS=()
tb_add_user() {
    _tb_add_user "$1" "$2" || return 1
    TB_EXTRA_USERS+=("$1:$2")
}

# The clients below connect to TB_SMB_SERVER when it is set (TB_SRV_IP6 for
# an IPv6 client), else to TB_SRV_IP.
#
# tb_smbclient USER CMDS...  -- one smbclient session from the client namespace
# running the smbclient commands CMDS (the arguments are joined with ';', the
# separator of smbclient -c, so no command may contain ';').  Extra smbclient
# options can be put in the array TB_SMBCLIENT_OPTS.
tb_smbclient() {
    local user="$1"; shift
    local pass cmds
    pass="$(tb_pass "$user")" || return 1
    cmds="$(IFS=';'; printf '%s' "$*")"
    ip netns exec "$TB_CLI_NS" smbclient "//${TB_SMB_SERVER:-$TB_SRV_IP}/data" \
        -s "$TB_CLIENT_CONF" -U "$user%$pass" \
        -m SMB3 --option='client min protocol=SMB2_02' \
        "${TB_SMBCLIENT_OPTS[@]}" -c "$cmds"
}

# tb_smbclient_stdin USER [OPTS]  -- like tb_smbclient but reads commands from
# stdin; the session stays open until stdin reaches EOF, e.g. to keep a session
# alive: { sleep 10; } | tb_smbclient_stdin tovuser1 &
# (to run commands at chosen moments use tb_sc_open/tb_sc/tb_sc_sync below).
tb_smbclient_stdin() {
    local user="$1"; shift
    local pass
    pass="$(tb_pass "$user")" || return 1
    ip netns exec "$TB_CLI_NS" smbclient "//${TB_SMB_SERVER:-$TB_SRV_IP}/data" \
        -s "$TB_CLIENT_CONF" -U "$user%$pass" \
        -m SMB3 --option='client min protocol=SMB2_02' \
        "${TB_SMBCLIENT_OPTS[@]}" "$@"
}

# Scripted smbclient session that the caller can pause between commands:
#   tb_sc_open USER [LOGFILE]   start it (stdout+stderr to LOGFILE, default /dev/null)
#   tb_sc CMD...                send smbclient commands (one per argument)
#   tb_sc_sync                  return once every command sent so far has run
#   tb_sc_close                 quit and wait for smbclient to end
# One such session at a time per shell.  TB_SC_CLIENT names the function
# that runs the session (default tb_smbclient_stdin; the domain bed's
# db_smbclient_stdin signs in with Kerberos).  smbclient quirk: with stdin a pipe
# it polls the descriptor, not its stdio buffer, so a line that arrived in
# the same read as the previous one only runs when more input arrives;
# tb_sc_sync therefore nudges it with empty lines until its marker appears.
TB_SC_FD=
TB_SC_PID=
tb_sc_open() {
    local user="$1" out="${2:-/dev/null}"
    exec {TB_SC_FD}> >("${TB_SC_CLIENT:-tb_smbclient_stdin}" "$user" >"$out" 2>&1)
    TB_SC_PID=$!
}
tb_sc() { printf '%s\n' "$@" >&"$TB_SC_FD"; }
tb_sc_sync() {
    local m="$TB_DIR/sc-sync.$BASHPID.$RANDOM$RANDOM" deadline=$(( SECONDS + ${1:-30} ))
    tb_sc "!touch $m"
    until [ -e "$m" ]; do
        if [ "$SECONDS" -ge "$deadline" ] || ! kill -0 "$TB_SC_PID" 2>/dev/null; then
            _tb_log "smbclient session did not reach its sync point"; return 1
        fi
        printf '\n' >&"$TB_SC_FD"
        sleep 0.05
    done
    rm -f "$m"
}
# Each command in turn at the client's own pace: one is done before the
# next is sent, and nothing waits for anyone watching the share.
tb_sc_steps() {
    local cmd
    for cmd in "$@"; do
        tb_sc "$cmd"
        tb_sc_sync || { _tb_log "smbclient stopped at: $cmd"; return 1; }
    done
}
tb_sc_close() {
    [ -n "$TB_SC_FD" ] || return 0
    tb_sc quit || true
    exec {TB_SC_FD}>&-
    wait "$TB_SC_PID" 2>/dev/null || true
    TB_SC_FD='' TB_SC_PID=''
}

# tb_impacket USER OP ARGS [OP ARGS...]  -- one impacket SMB session from the
# client namespace running the operations of impacket_client.py in order.
tb_impacket() {
    local user="$1"; shift
    local pass
    pass="$(tb_pass "$user")" || return 1
    ip netns exec "$TB_CLI_NS" /usr/bin/python3 "$TB_E2E_DIR/impacket_client.py" \
        --server "${TB_SMB_SERVER:-$TB_SRV_IP}" --user "$user" --password "$pass" --share data "$@"
}

# tb_smbstatus [ARGS]  -- smbstatus of the bed's smbd (default: --json)
tb_smbstatus() {
    if [ "$#" -eq 0 ]; then set -- --json; fi
    ip netns exec "$TB_SRV_NS" smbstatus -s "$TB_CONF" "$@"
}

# tb_wait_file FILE [SECS]  -- wait (bounded, default 20 s) until FILE exists
tb_wait_file() {
    local f="$1" deadline=$(( SECONDS + ${2:-20} ))
    until [ -e "$f" ]; do
        if [ "$SECONDS" -ge "$deadline" ]; then _tb_log "timeout waiting for $f"; return 1; fi
        sleep 0.05
    done
}

# tb_port_open [ADDRESS]  -- true if the server answers on TCP 445 at ADDRESS
# (default TB_SRV_IP) from the client namespace
tb_port_open() {
    ip netns exec "$TB_CLI_NS" timeout 1 bash -c "exec 3<>/dev/tcp/${1:-$TB_SRV_IP}/445" 2>/dev/null
}

_tb_write_conf() {
    cat >"$TB_CONF" <<EOF
[global]
    workgroup = TOVBED
    netbios name = TOVSRV
    server string = tovagent test bed
    server role = standalone server
    security = user
    map to guest = never
    passdb backend = tdbsam:$TB_DIR/private/passdb.tdb
    smb passwd file = $TB_DIR/private/smbpasswd
    lock directory = $TB_DIR/lock
    state directory = $TB_DIR/state
    cache directory = $TB_DIR/cache
    private dir = $TB_DIR/private
    pid directory = $TB_DIR/pid
    ncalrpc dir = $TB_DIR/ncalrpc
    binddns dir = $TB_DIR/binddns
    winbindd socket directory = $TB_DIR/winbindd
    ntp signd socket directory = $TB_DIR/ntp_signd
    usershare path = $TB_DIR/usershares
    usershare max shares = 0
    include system krb5 conf = no
    log file = $TB_DIR/log/smbd.log
    max log size = 0
    log level = 1
    # loopback too: a client on the server itself
    interfaces = $TB_SRV_IP/24 $TB_SRV_IP6/64 127.0.0.1/8
    bind interfaces only = yes
    smb ports = 445
    disable netbios = yes
    server min protocol = SMB2_02
    server smb encrypt = off
    load printers = no
    printing = bsd
    printcap name = /dev/null
    disable spoolss = yes
    show add printer wizard = no
    unix password sync = no
    obey pam restrictions = no
    dns proxy = no

[data]
    path = $TB_SHARE
    read only = no
    browseable = yes
    guest ok = no
    create mask = 0664
    directory mask = 0775
EOF
    # Client side: smbclient must not read the machine's smb.conf either.
    cat >"$TB_CLIENT_CONF" <<EOF
[global]
    workgroup = TOVBED
    lock directory = $TB_DIR/client/lock
    state directory = $TB_DIR/client/state
    cache directory = $TB_DIR/client/cache
    private dir = $TB_DIR/client/private
    pid directory = $TB_DIR/client/pid
    ncalrpc dir = $TB_DIR/client/ncalrpc
    include system krb5 conf = no
    disable netbios = yes
    client smb encrypt = off
EOF
}

# Unix users are machine-wide, so beds running at the same time share them.
# Users created by a bed are listed in $TB_USERS_OWNED; the last bed to go
# (no tovsrv* namespace left) deletes them.  Both steps hold $TB_USERS_LOCK.
# Users that existed before any bed are never listed, so never deleted.
TB_USERS_LOCK=/run/tovbed-users.lock
TB_USERS_OWNED=/run/tovbed-users.owned

_tb_add_user() {
    local user="$1" pass="$2"
    (
        flock -w 30 9 || { _tb_log "cannot lock $TB_USERS_LOCK"; exit 1; }
        if ! id -u "$user" >/dev/null 2>&1; then
            useradd -M -N -s /usr/sbin/nologin -d /nonexistent "$user"
            echo "$user" >>"$TB_USERS_OWNED"
        fi
    ) 9>"$TB_USERS_LOCK" || return 1
    if ! printf '%s\n%s\n' "$pass" "$pass" |
            smbpasswd -c "$TB_CONF" -s -a "$user" >"$TB_DIR/smbpasswd.out" 2>&1; then
        _tb_log "smbpasswd -a $user failed:"; cat "$TB_DIR/smbpasswd.out" >&2; return 1
    fi
}

# Called after this bed's namespaces are gone.
_tb_release_users() {
    [ -s "$TB_USERS_OWNED" ] || return 0
    (
        flock -w 30 9 || exit 0
        if ip netns list | grep -q '^tovsrv'; then exit 0; fi # another bed still up
        local u
        sort -u "$TB_USERS_OWNED" | while read -r u; do
            if id -u "$u" >/dev/null 2>&1; then userdel "$u" || _tb_log "userdel $u failed"; fi
        done
        rm -f "$TB_USERS_OWNED"
    ) 9>"$TB_USERS_LOCK"
}

# Persist what must be undone, so "testbed.sh down STATEFILE" can clean up.
_tb_save_state() {
    [ -n "${TB_STATE:-}" ] || return 0
    {
        local v
        for v in TB_PID TB_SRV_NS TB_CLI_NS TB_SRV_IF TB_CLI_IF TB_SRV_IP TB_CLI_IP TB_SRV_IP6 TB_CLI_IP6 \
                 TB_DIR TB_CONF TB_CLIENT_CONF TB_SHARE TB_SHARE_CREATED TB_SMBD_PID \
                 TB_USER1 TB_PASS1 TB_USER2 TB_PASS2 TB_LOG; do
            printf 'export %s=%q\n' "$v" "${!v-}"
        done
    } >"$TB_STATE"
}

tb_smbd_log() {
    local f
    for f in "$TB_LOG" "$TB_DIR/smbd.out"; do
        [ -s "$f" ] || continue
        echo "----- $f -----" >&2
        tail -n 80 "$f" >&2
    done
}

# tb_up: build the bed.  Sets and exports:
#   TB_PID          PID used in names (the shell that ran tb_up)
#   TB_SRV_NS       server namespace (tovsrv<PID>);   TB_CLI_NS  client namespace (tovcli<PID>)
#   TB_SRV_IF       server veth end (tovs<PID>);      TB_CLI_IF  client veth end (tovc<PID>)
#   TB_SRV_IP       server address ($TB_NET.1);       TB_CLI_IP  client address ($TB_NET.2)
#   TB_SRV_IP6      server IPv6 ($TB_NET6::1);        TB_CLI_IP6 client IPv6 ($TB_NET6::2)
#   TB_DIR          temp folder holding everything;   TB_CONF    server smb.conf
#   TB_CLIENT_CONF  smb.conf for client tools;        TB_SHARE   folder exported as [data]
#   TB_LOG          smbd log file;                    TB_SMBD_PID pid of the smbd main process
#   TB_USER1/TB_PASS1, TB_USER2/TB_PASS2   test users (tovuser1, tovuser2)
tb_up() {
    if [ -n "${TB_SRV_NS:-}" ] && ip netns list | grep -qw "$TB_SRV_NS"; then
        _tb_log "bed already up ($TB_SRV_NS)"; return 1
    fi
    if [ "$(id -u)" -ne 0 ]; then _tb_log "must run as root"; return 1; fi
    local cmd
    for cmd in ip smbd smbpasswd smbclient smbstatus useradd setsid; do
        command -v "$cmd" >/dev/null || { _tb_log "missing command: $cmd"; return 1; }
    done

    TB_PID="${TB_PID:-$$}"
    TB_SRV_NS="tovsrv$TB_PID"
    TB_CLI_NS="tovcli$TB_PID"
    TB_SRV_IF="tovs$TB_PID"
    TB_CLI_IF="tovc$TB_PID"
    local net="${TB_NET:-10.231.7}"
    TB_SRV_IP="$net.1"
    TB_CLI_IP="$net.2"
    local net6="${TB_NET6:-fd00:231:7}"
    TB_SRV_IP6="$net6::1"
    TB_CLI_IP6="$net6::2"
    TB_USER1=tovuser1; TB_PASS1='Tov-pass-1'
    TB_USER2=tovuser2; TB_PASS2='Tov-pass-2'
    TB_SMBD_PID=
    TB_SHARE_CREATED=
    TB_DIR="$(mktemp -d /tmp/tovbed.XXXXXX)"
    TB_CONF="$TB_DIR/smb.conf"
    TB_CLIENT_CONF="$TB_DIR/client.conf"
    TB_LOG="$TB_DIR/log/smbd.log"
    TB_STATE="${TB_STATE:-$TB_DIR/state.sh}"
    export TB_PID TB_SRV_NS TB_CLI_NS TB_SRV_IF TB_CLI_IF TB_SRV_IP TB_CLI_IP TB_SRV_IP6 TB_CLI_IP6 TB_DIR \
           TB_CONF TB_CLIENT_CONF TB_SHARE TB_LOG TB_SMBD_PID \
           TB_USER1 TB_PASS1 TB_USER2 TB_PASS2
    if [ "${TB_NO_TRAP:-0}" != 1 ]; then
        trap 'tb_down' EXIT
        trap 'tb_down; trap - INT; kill -INT $$' INT
        trap 'tb_down; trap - TERM; kill -TERM $$' TERM
    fi

    if [ -n "${TB_SHARE_DIR:-}" ]; then TB_SHARE="$TB_SHARE_DIR"; else TB_SHARE="$TB_DIR/share"; fi
    export TB_SHARE
    if [ ! -d "$TB_SHARE" ]; then mkdir -p "$TB_SHARE"; TB_SHARE_CREATED=1; fi
    # smbd switches to the connected user: let every user traverse and write.
    chmod 0711 "$TB_DIR"
    chmod 0777 "$TB_SHARE"
    mkdir -p "$TB_DIR"/{lock,state,cache,private,pid,ncalrpc,binddns,winbindd,ntp_signd,usershares,log}
    mkdir -p "$TB_DIR"/client/{lock,state,cache,private,pid,ncalrpc}
    chmod 0700 "$TB_DIR/private"
    _tb_save_state

    ip netns add "$TB_SRV_NS"
    ip netns add "$TB_CLI_NS"
    _tb_save_state
    ip link add "$TB_SRV_IF" netns "$TB_SRV_NS" type veth peer name "$TB_CLI_IF" netns "$TB_CLI_NS"
    ip -n "$TB_SRV_NS" link set lo up
    ip -n "$TB_CLI_NS" link set lo up
    ip -n "$TB_SRV_NS" addr add "$TB_SRV_IP/24" dev "$TB_SRV_IF"
    ip -n "$TB_CLI_NS" addr add "$TB_CLI_IP/24" dev "$TB_CLI_IF"
    # One IPv6 address pair (nodad: usable at once) and as little other IPv6
    # on the link as the kernel allows: no link-local address of its own, no
    # router solicitations, so captures hold little but our traffic.
    local ns ifname
    for ns in "$TB_SRV_NS:$TB_SRV_IF" "$TB_CLI_NS:$TB_CLI_IF"; do
        ifname="${ns#*:}"; ns="${ns%%:*}"
        ip netns exec "$ns" sysctl -qw "net.ipv6.conf.$ifname.disable_ipv6=0" \
            "net.ipv6.conf.$ifname.addr_gen_mode=1" "net.ipv6.conf.$ifname.accept_ra=0" \
            "net.ipv6.conf.$ifname.router_solicitations=0" || true
    done
    ip -n "$TB_SRV_NS" addr add "$TB_SRV_IP6/64" dev "$TB_SRV_IF" nodad
    ip -n "$TB_CLI_NS" addr add "$TB_CLI_IP6/64" dev "$TB_CLI_IF" nodad
    # Without offloads the veth carries wire-sized frames (<= 1514 bytes), so
    # captures show SMB2 messages split over TCP segments as on a real NIC
    # with offloads off, and no frame exceeds a 65535 snap length.
    if command -v ethtool >/dev/null; then
        ip netns exec "$TB_SRV_NS" ethtool -K "$TB_SRV_IF" tso off gso off gro off tx off >/dev/null 2>&1 || true
        ip netns exec "$TB_CLI_NS" ethtool -K "$TB_CLI_IF" tso off gso off gro off tx off >/dev/null 2>&1 || true
    else
        _tb_log "ethtool missing: veth offloads stay on (captures may hold frames larger than the MTU)"
    fi
    ip -n "$TB_SRV_NS" link set "$TB_SRV_IF" up
    ip -n "$TB_CLI_NS" link set "$TB_CLI_IF" up

    _tb_write_conf
    _tb_add_user "$TB_USER1" "$TB_PASS1"
    _tb_add_user "$TB_USER2" "$TB_PASS2"

    # Started from a subshell so smbd is not a job of the caller's shell (a
    # plain "wait" in the caller would block on it), and under setsid: on
    # SIGTERM smbd signals its whole process group, which with
    # --no-process-group would otherwise be the caller's.
    # shellcheck disable=SC2086
    (
        setsid ip netns exec "$TB_SRV_NS" smbd --foreground --no-process-group -s "$TB_CONF" \
            ${TB_SMBD_ARGS:-} </dev/null >"$TB_DIR/smbd.out" 2>&1 &
        echo $! >"$TB_DIR/smbd.launch.pid"
    )
    TB_SMBD_PID="$(cat "$TB_DIR/smbd.launch.pid")"
    _tb_save_state

    local deadline=$(( SECONDS + ${TB_WAIT_SECS:-15} ))
    until tb_port_open && tb_port_open "$TB_SRV_IP6"; do
        if ! kill -0 "$TB_SMBD_PID" 2>/dev/null; then
            _tb_log "smbd exited during start-up"; tb_smbd_log; return 1
        fi
        if [ "$SECONDS" -ge "$deadline" ]; then
            _tb_log "timeout: smbd not answering on $TB_SRV_IP:445 after ${TB_WAIT_SECS:-15}s"
            tb_smbd_log; return 1
        fi
        sleep 0.1
    done
    # setsid forks when started as a group leader (job control on): trust
    # smbd's own pid file over the launcher's pid.
    if [ -s "$TB_DIR/pid/smbd.pid" ]; then
        TB_SMBD_PID="$(tr -dc 0-9 <"$TB_DIR/pid/smbd.pid")"
        _tb_save_state
    fi
    _tb_log "up: $TB_SRV_NS($TB_SRV_IF $TB_SRV_IP $TB_SRV_IP6) <-> $TB_CLI_NS($TB_CLI_IF $TB_CLI_IP $TB_CLI_IP6), smbd pid $TB_SMBD_PID, share $TB_SHARE"
}

# tb_down: undo tb_up.  Idempotent; safe after a partial tb_up.
tb_down() {
    local rc=$? had_e=
    [ -n "${TB_DIR:-}${TB_SRV_NS:-}" ] || return "$rc"
    case "$-" in *e*) had_e=1 ;; esac
    set +e
    if [ -n "${TB_SMBD_PID:-}" ]; then
        kill -TERM "$TB_SMBD_PID" 2>/dev/null
        local i
        for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
            kill -0 "$TB_SMBD_PID" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$TB_SMBD_PID" 2>/dev/null
    fi
    local ns
    for ns in "${TB_SRV_NS:-}" "${TB_CLI_NS:-}"; do
        [ -n "$ns" ] || continue
        netns_end_processes "$ns"
        if ip netns list | grep -qw "$ns"; then ip netns del "$ns"; fi
    done
    _tb_release_users
    if [ -n "${TB_SHARE_CREATED:-}" ] && [ -n "${TB_SHARE:-}" ]; then rm -rf -- "$TB_SHARE"; fi
    if [ -n "${TB_DIR:-}" ] && [ -d "$TB_DIR" ]; then rm -rf -- "$TB_DIR"; fi
    TB_SMBD_PID='' TB_SRV_NS='' TB_CLI_NS='' TB_DIR='' TB_SHARE_CREATED=''
    if [ -n "$had_e" ]; then set -e; fi
    return "$rc"
}

_tb_main() {
    set -euo pipefail
    local sub="${1:-}"; shift || true
    case "$sub" in
        run)
            [ "$#" -gt 0 ] || { echo "usage: $0 run CMD [ARGS...]" >&2; exit 2; }
            tb_up
            export -f tb_srv tb_cli tb_pass tb_smbclient tb_smbclient_stdin tb_impacket \
                tb_smbstatus tb_port_open tb_wait_file tb_smbd_log _tb_log \
                tb_sc_open tb_sc tb_sc_sync tb_sc_close
            export TB_E2E_DIR
            "$@"
            ;;
        up)
            TB_NO_TRAP=1
            trap 'tb_down' ERR INT TERM
            tb_up
            trap - ERR INT TERM
            cat "$TB_STATE"
            echo "# tear down with: $0 down $TB_STATE" >&2
            ;;
        down)
            [ "$#" -eq 1 ] || { echo "usage: $0 down STATEFILE" >&2; exit 2; }
            # shellcheck disable=SC1090
            source "$1"
            tb_down
            ;;
        *)
            echo "usage: $0 run CMD [ARGS...] | up | down STATEFILE" >&2
            exit 2
            ;;
    esac
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    _tb_main "$@"
fi
