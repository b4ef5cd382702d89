#!/usr/bin/env bash
# Network-namespace Active Directory domain: a Samba domain controller, a
# member file server (smbd + winbindd, joined with its own keytab) and a
# client, for Kerberos sign-ins the agent can read with the member's keys.
#
#   tovddc<PID> (netns)                 tovdmem<PID> (netns)
#     samba (AD DC: KDC, LDAP, DNS)       smbd + winbindd, share [data]
#     bridge tovdbr<PID> 10.232.7.1 <---> tovdm<PID> 10.232.7.2 (capture here)
#                                  <---> tovdc<PID> 10.232.7.3
#                                        tovdcli<PID> (netns): smbclient
#
# No default route anywhere: nothing leaves the three namespaces. Names
# (dc/files/client.tovdom.test) come from a private hosts file, SRV records
# from the DC's own DNS, the KDC's address from a private krb5.conf.
#
# Samba's clients look for winbindd's socket only under the built-in
# /run/samba, and smbd finds a domain user's Unix account only through the
# name service. So every command of the bed runs in a mount namespace of its
# own (dropped when it ends) in which /run/samba, /var/lib/samba,
# /var/cache/samba, /var/log/samba, /etc/hosts, /etc/resolv.conf and, on the
# member, /etc/passwd and /etc/group are the bed's own files. Nothing of the
# machine's Samba, name service or Kerberos settings is read or changed.
#
# Use as a library (must run as root):
#
#   source tests/e2e/domain_bed.sh
#   db_up                         # sets DB_* (and TB_* for agent_bed.sh), traps EXIT/INT/TERM
#   db_smbclient alice 'put /etc/hostname h.txt'
#   db_smbstatus --json           # smbstatus -s $DB_CONF in the member's namespaces
#   db_down                       # idempotent; also run by the trap
#
# Functions (all need db_up first):
#   db_dc CMD... / db_mem CMD... / db_cli CMD...
#                                 run CMD on the DC / the member / the client
#   db_smbclient USER CMD...      one Kerberos smbclient session to
#                                 //files.tovdom.test/data running CMDs (joined
#                                 with ';'); extra options in DB_SMBCLIENT_OPTS
#                                 (e.g. --use-kerberos=disabled: NTLM)
#   db_smbclient_stdin USER [OPTS]  the same, reading commands from stdin
#   db_pass USER                  password of a domain test user
#   db_smbstatus [ARGS]           smbstatus of the member (default --json)
#   db_testparm [ARGS]            testparm -s of the member's smb.conf
#   db_logs                       the tail of every server log, on stderr
#
# or as a command:
#
#   tests/e2e/domain_bed.sh run CMD [ARGS...]  # bed up, CMD with DB_* exported, bed down
#   tests/e2e/domain_bed.sh up                 # bed up, print DB_* assignments, leave it running
#   tests/e2e/domain_bed.sh down STATEFILE     # tear down a bed started with "up"
#
# Knobs (environment, read by db_up):
#   DB_NET         first three octets of the bed's /24; default 10.232.7
#   DB_SHARE_DIR   folder exported as [data]; default "$DB_DIR/share" (made
#                  when missing, then removed by db_down)
#   DB_CACHE_DIR   folder where the provisioned domain is kept between beds:
#                  provisioning takes several seconds, copying it a fraction
#                  of one. Each bed starts from a fresh copy. Unset: every bed
#                  provisions its own.
#   DB_NO_TRAP=1   do not install the EXIT/INT/TERM trap (caller calls db_down)
#   DB_WAIT_SECS   bound for each wait on a server; default 30

DB_E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/e2e/netns_lib.sh
source "$DB_E2E_DIR/netns_lib.sh"

DB_REALM=TOVDOM.TEST
DB_DNS_DOMAIN=tovdom.test
DB_WORKGROUP=TOVDOM
DB_ADMIN_PASS='Tov-Admin-1'
DB_USER1=alice
DB_PASS1='Tov-alice-1'
DB_USER2=bob
DB_PASS2='Tov-bob-2'
DB_MEM_HOST=files
DB_MEM_FQDN="$DB_MEM_HOST.$DB_DNS_DOMAIN"

_db_log() { printf 'domain-bed: %s\n' "$*" >&2; }

# _db_exec_prefix NS NODEDIR: the argv prefix that runs a command in
# namespace NS with NODEDIR's files over the machine's Samba folders and
# name-service files; it execs the command, so a caller's $! is its pid.
# The bind mounts live in a mount namespace of the command's own.
_db_exec_prefix() {
    local ns="$1" node="$2"
    # shellcheck disable=SC2016  # expanded by the inner shell
    printf '%s\0' ip netns exec "$ns" unshare --mount --propagation private \
        env KRB5_CONFIG="$DB_DIR/krb5.conf" sh -c '
node=$1; shift
for d in /run/samba /var/lib/samba /var/cache/samba /var/log/samba; do
    [ -d "$d" ] || continue
    mkdir -p "$node/sys$d"
    mount --bind "$node/sys$d" "$d" || exit 125
done
for f in hosts resolv.conf passwd group; do
    [ -e "$node/etc/$f" ] || continue
    mount --bind "$node/etc/$f" "/etc/$f" || exit 125
done
exec "$@"' db-node "$node"
}

_db_run_in() {
    local -a prefix
    mapfile -d '' prefix < <(_db_exec_prefix "$1" "$2")
    shift 2
    "${prefix[@]}" "$@"
}

db_dc() { _db_run_in "$DB_DC_NS" "$DB_DIR/dc" "$@"; }
db_mem() { _db_run_in "$DB_MEM_NS" "$DB_DIR/member" "$@"; }
db_cli() { _db_run_in "$DB_CLI_NS" "$DB_DIR/client" "$@"; }

db_pass() {
    case "$1" in
        "$DB_USER1") printf '%s' "$DB_PASS1" ;;
        "$DB_USER2") printf '%s' "$DB_PASS2" ;;
        Administrator) printf '%s' "$DB_ADMIN_PASS" ;;
        *) _db_log "unknown domain user '$1'"; return 1 ;;
    esac
}

db_smbclient() {
    local user="$1"; shift
    local cmds
    cmds="$(IFS=';'; printf '%s' "$*")"
    db_smbclient_stdin "$user" -c "$cmds"
}

# db_smbclient_stdin USER [OPTS]: like db_smbclient, commands from stdin.
db_smbclient_stdin() {
    local user="$1"; shift
    local pass
    pass="$(db_pass "$user")" || return 1
    db_cli smbclient "//$DB_MEM_FQDN/data" -s "$DB_CLIENT_CONF" \
        --use-kerberos=required -U "$user@$DB_REALM%$pass" \
        -m SMB3 "${DB_SMBCLIENT_OPTS[@]}" "$@"
}

db_smbstatus() {
    if [ "$#" -eq 0 ]; then set -- --json; fi
    db_mem smbstatus -s "$DB_CONF" "$@"
}

db_testparm() { db_mem testparm -s "$DB_CONF" "$@"; }

db_logs() {
    local f
    for f in "$DB_DIR"/dc/log/* "$DB_DIR"/member/log/* "$DB_DIR"/*.out; do
        [ -s "$f" ] || continue
        echo "----- $f -----" >&2
        tail -n 40 "$f" >&2
    done
}

# Seconds since the $EPOCHREALTIME in $1, to a tenth.
_db_seconds_since() {
    local now=${EPOCHREALTIME//[!0-9]/} then=${1//[!0-9]/}
    local ms=$(( (now - then) / 1000 ))
    printf '%d.%d' $((ms / 1000)) $((ms % 1000 / 100))
}

# _db_wait WHAT CMD...: until CMD succeeds, bounded by DB_WAIT_SECS.
_db_wait() {
    local what="$1" deadline=$((SECONDS + ${DB_WAIT_SECS:-30}))
    shift
    until "$@" >/dev/null 2>&1; do
        if [ "$SECONDS" -ge "$deadline" ]; then _db_log "timeout waiting for $what"; db_logs; return 1; fi
        sleep 0.1
    done
}

_db_port_open() { # NS ADDRESS PORT
    ip netns exec "$1" timeout 1 bash -c "exec 3<>/dev/tcp/$2/$3" 2>/dev/null
}

# The provisioned domain (DC database, with the test users) in $1, its
# paths those of $1. Paths in the database are relative: only smb.conf
# names the folder.
_db_provision() {
    local target="$1" prov_ns="tovdprov$DB_PID"
    mkdir -p "$target"
    # Provisioning looks at the interfaces of its namespace; an empty one
    # keeps it to --host-ip.
    ip netns add "$prov_ns" || return 1
    local rc=0
    DB_DC_NS="$prov_ns" _db_run_in "$prov_ns" "$target" samba-tool domain provision \
        --use-rfc2307 --realm="$DB_REALM" --domain="$DB_WORKGROUP" --server-role=dc \
        --dns-backend=SAMBA_INTERNAL --adminpass="$DB_ADMIN_PASS" --host-name=dc \
        --host-ip="$DB_DC_IP" --targetdir="$target" \
        --option="interfaces = $DB_DC_IP/24" --option='bind interfaces only = yes' \
        >"$target/provision.out" 2>&1 || rc=$?
    if [ "$rc" -eq 0 ]; then
        local user
        for user in "$DB_USER1" "$DB_USER2"; do
            _db_run_in "$prov_ns" "$target" samba-tool user create "$user" "$(db_pass "$user")" \
                -H "$target/private/sam.ldb" -s "$target/etc/smb.conf" \
                >>"$target/provision.out" 2>&1 || { rc=$?; break; }
        done
    fi
    ip netns del "$prov_ns"
    [ "$rc" -eq 0 ] || { _db_log "provisioning failed:"; tail -n 20 "$target/provision.out" >&2; }
    return "$rc"
}

# The cache is keyed by what the provisioned files depend on: Samba's
# version, this script, and the DC's address.
_db_cache_key() {
    { samba --version; cat "${BASH_SOURCE[0]}"; echo "$DB_DC_IP"; } | sha256sum | cut -c1-16
}

# The provisioned domain copied into $DB_DIR/dc, from DB_CACHE_DIR when set
# (provisioned there first if missing).
_db_domain_files() {
    local dc="$DB_DIR/dc"
    if [ -z "${DB_CACHE_DIR:-}" ]; then _db_provision "$dc"; return; fi
    local key cached
    key="$(_db_cache_key)"
    cached="$DB_CACHE_DIR/domain-$key"
    mkdir -p "$DB_CACHE_DIR"
    (
        flock -w 120 9 || { _db_log "cannot lock $DB_CACHE_DIR"; exit 1; }
        [ -d "$cached" ] && exit 0
        # Domains of other keys came from another Samba or another bed script.
        find "$DB_CACHE_DIR" -mindepth 1 -maxdepth 1 -name 'domain-*' -exec rm -rf -- {} +
        _db_provision "$cached.new" || exit 1
        sed -i "s|$cached.new|$cached|g" "$cached.new/etc/smb.conf"
        mv "$cached.new" "$cached"
    ) 9>"$DB_CACHE_DIR/lock" || return 1
    # --preserve=all: the sysvol's ACLs are extended attributes.
    cp -a --preserve=all "$cached/." "$dc/"
    sed -i "s|$cached|$dc|g" "$dc/etc/smb.conf"
}

# The DC as a private test server: its own folders for what would go under
# the machine's, nothing forwarded to any other name server, no periodic
# jobs that only matter to a real domain.
_db_dc_conf() {
    local conf="$DB_DIR/dc/etc/smb.conf" dc="$DB_DIR/dc"
    sed -i -e '/^\s*dns forwarder\s*=/d' -e '/^\s*log file\s*=/d' -e '/^\s*max log size\s*=/d' \
        -e '/^\s*\[global\]/a\
    log file = '"$dc"'/log/log.%m\
    max log size = 0\
    log level = 1\
    pid directory = '"$dc"'/pid\
    ncalrpc dir = '"$dc"'/ncalrpc\
    winbindd socket directory = '"$dc"'/sys/run/samba/winbindd\
    ntp signd socket directory = '"$dc"'/ntp_signd\
    server services = -kcc -ntp_signd -dnsupdate\
    disable netbios = yes\
    load printers = no\
    printing = bsd\
    printcap name = /dev/null\
    disable spoolss = yes' "$conf"
    mkdir -p "$dc"/{log,pid,ncalrpc,ntp_signd}
}

_db_write_member_conf() {
    local m="$DB_DIR/member"
    mkdir -p "$m"/{lock,state,cache,private,pid,ncalrpc,binddns,log,usershares,ntp_signd,sys/run/samba/winbindd}
    chmod 0700 "$m/private"
    cat >"$DB_CONF" <<EOF
[global]
    workgroup = $DB_WORKGROUP
    realm = $DB_REALM
    netbios name = ${DB_MEM_HOST^^}
    server string = tovagent domain bed
    security = ads
    kerberos method = dedicated keytab
    dedicated keytab file = FILE:$DB_KEYTAB
    idmap config * : backend = tdb
    idmap config * : range = 3000-7999
    idmap config $DB_WORKGROUP : backend = rid
    idmap config $DB_WORKGROUP : range = 10000-999999
    winbind enum users = no
    winbind enum groups = no
    template shell = /usr/sbin/nologin
    template homedir = /nonexistent
    lock directory = $m/lock
    state directory = $m/state
    cache directory = $m/cache
    private dir = $m/private
    pid directory = $m/pid
    ncalrpc dir = $m/ncalrpc
    binddns dir = $m/binddns
    winbindd socket directory = $m/sys/run/samba/winbindd
    ntp signd socket directory = $m/ntp_signd
    usershare path = $m/usershares
    usershare max shares = 0
    include system krb5 conf = no
    log file = $m/log/log.%m
    max log size = 0
    log level = 1
    interfaces = $DB_MEM_IP/24
    bind interfaces only = yes
    smb ports = 445
    disable netbios = yes
    server min protocol = SMB2_02
    map to guest = never
    load printers = no
    printing = bsd
    printcap name = /dev/null
    disable spoolss = yes
    unix password sync = no
    obey pam restrictions = no
    dns proxy = no

[data]
    path = $DB_SHARE
    read only = no
    browseable = yes
    guest ok = no
    create mask = 0664
    directory mask = 0775
EOF
    cat >"$DB_CLIENT_CONF" <<EOF
[global]
    workgroup = $DB_WORKGROUP
    realm = $DB_REALM
    lock directory = $DB_DIR/client/lock
    state directory = $DB_DIR/client/state
    cache directory = $DB_DIR/client/cache
    private dir = $DB_DIR/client/private
    pid directory = $DB_DIR/client/pid
    ncalrpc dir = $DB_DIR/client/ncalrpc
    include system krb5 conf = no
    disable netbios = yes
    client smb encrypt = off
EOF
    mkdir -p "$DB_DIR"/client/{lock,state,cache,private,pid,ncalrpc}
}

# Name service and Kerberos settings every node shares. The member's passwd
# and group get the domain users' lines once winbindd can say them.
_db_write_node_files() {
    cat >"$DB_DIR/krb5.conf" <<EOF
[libdefaults]
    default_realm = $DB_REALM
    dns_lookup_kdc = false
    dns_lookup_realm = false
    rdns = false
    dns_canonicalize_hostname = false

[realms]
    $DB_REALM = {
        kdc = $DB_DC_IP
        admin_server = $DB_DC_IP
    }

[domain_realm]
    .$DB_DNS_DOMAIN = $DB_REALM
    $DB_DNS_DOMAIN = $DB_REALM
EOF
    local node
    for node in dc member client; do
        mkdir -p "$DB_DIR/$node/etc"
        cat >"$DB_DIR/$node/etc/hosts" <<EOF
127.0.0.1 localhost
$DB_DC_IP dc.$DB_DNS_DOMAIN dc
$DB_MEM_IP $DB_MEM_FQDN $DB_MEM_HOST
$DB_CLI_IP client.$DB_DNS_DOMAIN client
EOF
        printf 'search %s\nnameserver %s\n' "$DB_DNS_DOMAIN" "$DB_DC_IP" >"$DB_DIR/$node/etc/resolv.conf"
    done
    cp /etc/passwd "$DB_DIR/member/etc/passwd"
    cp /etc/group "$DB_DIR/member/etc/group"
}

_db_net_up() {
    ip netns add "$DB_DC_NS"
    ip netns add "$DB_MEM_NS"
    ip netns add "$DB_CLI_NS"
    _db_save_state
    ip -n "$DB_DC_NS" link add "$DB_BR" type bridge
    ip -n "$DB_DC_NS" addr add "$DB_DC_IP/24" dev "$DB_BR"
    local ns ifname peer
    for ns in "$DB_MEM_NS:$DB_MEM_IF:$DB_MEM_IP" "$DB_CLI_NS:$DB_CLI_IF:$DB_CLI_IP"; do
        IFS=: read -r ns ifname ip <<<"$ns"
        peer="${ifname}b"
        ip link add "$ifname" netns "$ns" type veth peer name "$peer" netns "$DB_DC_NS"
        ip -n "$DB_DC_NS" link set "$peer" master "$DB_BR"
        ip -n "$ns" addr add "$ip/24" dev "$ifname"
        # Wire-sized frames in captures, as testbed.sh does.
        ip netns exec "$ns" ethtool -K "$ifname" tso off gso off gro off tx off >/dev/null 2>&1 || true
        ip netns exec "$DB_DC_NS" ethtool -K "$peer" tso off gso off gro off tx off >/dev/null 2>&1 || true
        # No IPv6 on the links: captures hold the bed's traffic only.
        ip netns exec "$ns" sysctl -qw "net.ipv6.conf.$ifname.disable_ipv6=1" || true
        ip netns exec "$DB_DC_NS" sysctl -qw "net.ipv6.conf.$peer.disable_ipv6=1" || true
        ip -n "$DB_DC_NS" link set "$peer" up
        ip -n "$ns" link set "$ifname" up
        ip -n "$ns" link set lo up
    done
    ip netns exec "$DB_DC_NS" sysctl -qw "net.ipv6.conf.$DB_BR.disable_ipv6=1" || true
    ip -n "$DB_DC_NS" link set lo up
    ip -n "$DB_DC_NS" link set "$DB_BR" up
}

# _db_start NAME NS NODEDIR CMD...: CMD started in its own session (so that
# the signals it sends its process group stay in it), not a job of the
# caller's shell; its pid written to $DB_DIR/NAME.pid.
_db_start() {
    local name="$1" ns="$2" node="$3"
    shift 3
    (
        setsid "$DB_E2E_DIR/domain_bed.sh" _exec-in "$DB_DIR" "$ns" "$node" "$@" \
            </dev/null >"$DB_DIR/$name.out" 2>&1 &
        echo $! >"$DB_DIR/$name.pid"
    )
}

_db_start_dc() {
    _db_start dc "$DB_DC_NS" "$DB_DIR/dc" samba --foreground --no-process-group -s "$DB_DIR/dc/etc/smb.conf"
    _db_wait "the DC's LDAP" _db_port_open "$DB_CLI_NS" "$DB_DC_IP" 389 || return 1
    _db_wait "the DC's KDC" _db_port_open "$DB_CLI_NS" "$DB_DC_IP" 88 || return 1
    _db_wait "the DC's DNS" _db_port_open "$DB_CLI_NS" "$DB_DC_IP" 53 || return 1
    _db_wait "the DC's SMB" _db_port_open "$DB_CLI_NS" "$DB_DC_IP" 445
}

# The member joined (machine account, keytab of its service keys), winbindd
# and smbd started, and the domain users' lines in its passwd and group.
_db_start_member() {
    db_mem net ads join -s "$DB_CONF" -U "Administrator%$DB_ADMIN_PASS" --no-dns-updates \
        >"$DB_DIR/join.out" 2>&1 || { _db_log "net ads join failed:"; cat "$DB_DIR/join.out" >&2; return 1; }
    # The host principals' entries, and the same keys under cifs/: the name
    # in the tickets clients get for the share.
    (umask 077 && db_mem net ads keytab create -s "$DB_CONF" -P >"$DB_DIR/keytab.out" 2>&1 &&
        db_mem net ads keytab add cifs -s "$DB_CONF" -P >>"$DB_DIR/keytab.out" 2>&1) ||
        { _db_log "net ads keytab create failed:"; cat "$DB_DIR/keytab.out" >&2; return 1; }
    chmod 0600 "$DB_KEYTAB"
    # smbd asks the name service for a user only at a sign-in: it starts
    # beside winbindd, before the users' lines are there.
    _db_start winbindd "$DB_MEM_NS" "$DB_DIR/member" winbindd --foreground --no-process-group -s "$DB_CONF"
    _db_start smbd "$DB_MEM_NS" "$DB_DIR/member" smbd --foreground --no-process-group -s "$DB_CONF"
    _db_wait "winbindd" db_mem wbinfo --ping-dc || return 1
    local user line
    for user in "$DB_USER1" "$DB_USER2"; do
        line="$(db_mem wbinfo -i "$DB_WORKGROUP\\$user")" || { _db_log "winbindd does not know $user"; return 1; }
        printf '%s\n' "$line" >>"$DB_DIR/member/etc/passwd"
    done
    db_mem wbinfo --group-info "$DB_WORKGROUP\\domain users" >>"$DB_DIR/member/etc/group" ||
        { _db_log "winbindd does not know the domain users' group"; return 1; }
    _db_wait "the member's smbd" _db_port_open "$DB_CLI_NS" "$DB_MEM_IP" 445 || return 1
    # winbindd brings the domain online on its own time; until then a
    # sign-in may be refused. Ready once one goes through.
    _db_wait "a Kerberos sign-in at the member" db_smbclient "$DB_USER1" 'ls'
}

_db_save_state() {
    [ -n "${DB_STATE:-}" ] || return 0
    local v
    for v in DB_PID DB_DC_NS DB_MEM_NS DB_CLI_NS DB_BR DB_MEM_IF DB_CLI_IF DB_DC_IP DB_MEM_IP DB_CLI_IP \
             DB_DIR DB_CONF DB_CLIENT_CONF DB_KEYTAB DB_SHARE DB_SHARE_CREATED DB_MEM_FQDN DB_REALM \
             DB_WORKGROUP DB_USER1 DB_PASS1 DB_USER2 DB_PASS2; do
        printf 'export %s=%q\n' "$v" "${!v-}"
    done >"$DB_STATE"
}

# db_up: build the bed. Sets and exports:
#   DB_DC_NS, DB_MEM_NS, DB_CLI_NS   namespaces tovddc<PID>, tovdmem<PID>, tovdcli<PID>
#   DB_MEM_IF, DB_CLI_IF             member / client interface (capture on DB_MEM_IF)
#   DB_DC_IP, DB_MEM_IP, DB_CLI_IP   $DB_NET.1, .2, .3
#   DB_MEM_FQDN                      files.tovdom.test, the name clients connect to
#   DB_REALM, DB_WORKGROUP           TOVDOM.TEST, TOVDOM
#   DB_DIR                           temp folder holding everything
#   DB_CONF, DB_CLIENT_CONF          member smb.conf, client smb.conf
#   DB_KEYTAB                        the member's keytab (mode 0600)
#   DB_SHARE                         folder of share [data]
#   DB_USER1/DB_PASS1, DB_USER2/DB_PASS2   domain users alice, bob
# and, for agent_bed.sh and testbed.sh's tb_sc_* sessions,
# TB_SRV_NS/TB_SRV_IF/TB_SRV_IP/TB_CONF (the member), TB_DIR (= DB_DIR),
# TB_SC_CLIENT (db_smbclient_stdin) and AB_SERVER_EXEC (the member's
# namespaces).
db_up() {
    if [ -n "${DB_DC_NS:-}" ] && ip netns list | grep -qw "$DB_DC_NS"; then
        _db_log "bed already up ($DB_DC_NS)"; return 1
    fi
    if [ "$(id -u)" -ne 0 ]; then _db_log "must run as root"; return 1; fi
    local cmd
    for cmd in ip samba samba-tool smbd winbindd wbinfo net smbclient smbstatus testparm unshare setsid flock; do
        command -v "$cmd" >/dev/null || { _db_log "missing command: $cmd"; return 1; }
    done
    local started=$EPOCHREALTIME
    DB_PID="${DB_PID:-$$}"
    DB_DC_NS="tovddc$DB_PID"
    DB_MEM_NS="tovdmem$DB_PID"
    DB_CLI_NS="tovdcli$DB_PID"
    DB_BR="tovdbr$DB_PID"
    DB_MEM_IF="tovdm$DB_PID"
    DB_CLI_IF="tovdc$DB_PID"
    local net="${DB_NET:-10.232.7}"
    DB_DC_IP="$net.1"
    DB_MEM_IP="$net.2"
    DB_CLI_IP="$net.3"
    DB_SHARE_CREATED=
    DB_DIR="$(mktemp -d /tmp/tovdom.XXXXXX)"
    DB_CONF="$DB_DIR/member/smb.conf"
    DB_CLIENT_CONF="$DB_DIR/client/smb.conf"
    DB_KEYTAB="$DB_DIR/member/krb5.keytab"
    DB_STATE="${DB_STATE:-$DB_DIR/state.sh}"
    if [ -n "${DB_SHARE_DIR:-}" ]; then DB_SHARE="$DB_SHARE_DIR"; else DB_SHARE="$DB_DIR/share"; fi
    export DB_PID DB_DC_NS DB_MEM_NS DB_CLI_NS DB_BR DB_MEM_IF DB_CLI_IF DB_DC_IP DB_MEM_IP DB_CLI_IP \
           DB_DIR DB_CONF DB_CLIENT_CONF DB_KEYTAB DB_SHARE DB_MEM_FQDN DB_REALM DB_WORKGROUP \
           DB_USER1 DB_PASS1 DB_USER2 DB_PASS2
    TB_SRV_NS="$DB_MEM_NS" TB_SRV_IF="$DB_MEM_IF" TB_SRV_IP="$DB_MEM_IP" TB_CONF="$DB_CONF" TB_DIR="$DB_DIR"
    # shellcheck disable=SC2034  # read by testbed.sh's tb_sc_open
    TB_SC_CLIENT=db_smbclient_stdin
    export TB_SRV_NS TB_SRV_IF TB_SRV_IP TB_CONF TB_DIR
    # shellcheck disable=SC2034  # read by agent_bed.sh's ab_start_agent
    mapfile -d '' AB_SERVER_EXEC < <(_db_exec_prefix "$DB_MEM_NS" "$DB_DIR/member")
    if [ "${DB_NO_TRAP:-0}" != 1 ]; then
        trap 'db_down' EXIT
        trap 'db_down; trap - INT; kill -INT $$' INT
        trap 'db_down; trap - TERM; kill -TERM $$' TERM
    fi
    # smbd switches to the connected user: let every user traverse and write.
    chmod 0711 "$DB_DIR"
    if [ ! -d "$DB_SHARE" ]; then mkdir -p "$DB_SHARE"; DB_SHARE_CREATED=1; fi
    chmod 0777 "$DB_SHARE"
    _db_save_state

    _db_net_up || return 1
    _db_write_node_files
    _db_write_member_conf
    _db_domain_files || return 1
    _db_dc_conf
    _db_save_state
    _db_start_dc || return 1
    _db_start_member || return 1
    _db_log "up in $(_db_seconds_since "$started") s: DC $DB_DC_IP, member $DB_MEM_FQDN $DB_MEM_IP ($DB_MEM_IF), client $DB_CLI_IP, realm $DB_REALM, share $DB_SHARE"
}

# db_down: undo db_up. Idempotent; safe after a partial db_up. The bind
# mounts went with the mount namespaces of the processes that made them.
db_down() {
    local rc=$? had_e=
    [ -n "${DB_DIR:-}${DB_DC_NS:-}" ] || return "$rc"
    case "$-" in *e*) had_e=1 ;; esac
    set +e
    local ns
    for ns in "${DB_MEM_NS:-}" "${DB_CLI_NS:-}" "${DB_DC_NS:-}"; do
        [ -n "$ns" ] || continue
        netns_end_processes "$ns"
        if ip netns list | grep -qw "$ns"; then ip netns del "$ns"; fi
    done
    if [ -n "${DB_SHARE_CREATED:-}" ] && [ -n "${DB_SHARE:-}" ]; then rm -rf -- "$DB_SHARE"; fi
    if [ -n "${DB_DIR:-}" ] && [ -d "$DB_DIR" ]; then rm -rf -- "$DB_DIR"; fi
    DB_DC_NS='' DB_MEM_NS='' DB_CLI_NS='' DB_DIR='' DB_SHARE_CREATED=''
    if [ -n "$had_e" ]; then set -e; fi
    return "$rc"
}

_db_main() {
    set -euo pipefail
    local sub="${1:-}"; shift || true
    case "$sub" in
        _exec-in)
            # DIR NS NODEDIR CMD...: what _db_start runs under setsid.
            DB_DIR="$1"
            local ns="$2" node="$3"
            shift 3
            local -a prefix
            mapfile -d '' prefix < <(_db_exec_prefix "$ns" "$node")
            exec "${prefix[@]}" "$@"
            ;;
        run)
            [ "$#" -gt 0 ] || { echo "usage: $0 run CMD [ARGS...]" >&2; exit 2; }
            db_up
            export -f db_dc db_mem db_cli db_pass db_smbclient db_smbclient_stdin db_smbstatus db_testparm db_logs \
                _db_run_in _db_exec_prefix _db_log
            "$@"
            ;;
        up)
            DB_NO_TRAP=1
            trap 'db_down' ERR INT TERM
            db_up
            trap - ERR INT TERM
            cat "$DB_STATE"
            echo "# tear down with: $0 down $DB_STATE" >&2
            ;;
        down)
            [ "$#" -eq 1 ] || { echo "usage: $0 down STATEFILE" >&2; exit 2; }
            # shellcheck disable=SC1090
            source "$1"
            db_down
            ;;
        *)
            echo "usage: $0 run CMD [ARGS...] | up | down STATEFILE" >&2
            exit 2
            ;;
    esac
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    _db_main "$@"
fi
