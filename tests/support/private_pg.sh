#!/usr/bin/env bash
# A PostgreSQL cluster of its own for one test or benchmark, in a folder the
# caller owns (DIR's parent is made searchable by others when root): it listens only on a Unix socket in that folder (no TCP port,
# so it meets nothing of the machine's own cluster), trusts local
# connections, and runs as an unprivileged user (postgres, or the caller
# when not root: PostgreSQL refuses to run as root).
#
#   private_pg.sh start DIR      initdb on first use, then start; prints the
#                                connection string of the database
#                                "tovagent", owned by the role "tovcollect"
#   private_pg.sh stop DIR [MODE]  fast stop (open transactions roll back),
#                                or MODE immediate: as a crash, recovered
#                                from the WAL at the next start
#   private_pg.sh restart DIR
#   private_pg.sh bin            the folder of initdb and pg_ctl, or exit 1
#
# The role the collector uses is no superuser: what it needs (creating its
# tables and pg_trgm, a trusted extension) it gets as the database's owner.
set -euo pipefail

pg_bin() {
    local dir
    dir="$(compgen -G '/usr/lib/postgresql/*/bin' | sort -V | tail -n 1 || true)"
    [ -n "$dir" ] && [ -x "$dir/initdb" ] || return 1
    echo "$dir"
}

# as_owner CMD...: CMD as the cluster's owner.
as_owner() {
    if [ "$(id -u)" -eq 0 ]; then
        setpriv --reuid=postgres --regid=postgres --init-groups -- "$@"
    else
        "$@"
    fi
}

conninfo() {
    echo "host=$1 port=5432 dbname=tovagent user=tovcollect"
}

start() {
    local dir="$1" bin
    bin="$(pg_bin)" || { echo "private_pg.sh: PostgreSQL's initdb not found" >&2; exit 1; }
    mkdir -p "$dir"
    if [ "$(id -u)" -eq 0 ]; then
        chown postgres: "$dir"
        # The owner must reach DIR: a mktemp folder above it is 0700.
        chmod o+x "$(dirname "$dir")"
    fi
    chmod 0700 "$dir"
    if [ ! -e "$dir/data/PG_VERSION" ]; then
        as_owner "$bin/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 ||
            { cat "$dir/initdb.log" >&2; exit 1; }
        # No fsync would hide what a restart loses; the defaults stay.
        cat >>"$dir/data/postgresql.conf" <<EOF
listen_addresses = ''
unix_socket_directories = '$dir'
port = 5432
max_wal_size = 4GB
EOF
        as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null
        as_owner "$bin/psql" -h "$dir" -U postgres -d postgres -q -v ON_ERROR_STOP=1 \
            -c "CREATE ROLE tovcollect LOGIN" -c "CREATE DATABASE tovagent OWNER tovcollect" >/dev/null
    else
        as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null
    fi
    conninfo "$dir"
}

stop() {
    local bin
    bin="$(pg_bin)"
    as_owner "$bin/pg_ctl" -D "$1/data" -m "${2:-fast}" -w -t 60 stop >/dev/null
}

case "${1:-}" in
    start) start "$2" ;;
    stop) stop "$2" "${3:-fast}" ;;
    restart) stop "$2" && start "$2" >/dev/null ;;
    bin) pg_bin ;;
    *) echo "usage: private_pg.sh start|stop|restart DIR | bin" >&2; exit 2 ;;
esac
