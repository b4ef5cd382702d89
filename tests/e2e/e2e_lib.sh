# What the end-to-end scripts share. Source after setting `here` (this
# folder) and PY (Debian's python3, which has impacket); sources the bed.

# shellcheck source=tests/e2e/cannot_run.sh
source "$here/cannot_run.sh"

# e2e_require CMD...: root, each command and impacket, or cannot_run
# (skipped here, failed in CI).
e2e_require() {
    need_root "network namespaces and a private smbd"
    need_commands "$@"
    "$PY" -c 'import impacket' 2>/dev/null || cannot_run "python3-impacket missing"
}

# shellcheck source=tests/e2e/testbed.sh
source "$here/testbed.sh"
# shellcheck source=tests/e2e/agent_bed.sh
source "$here/agent_bed.sh"

e2e_started=$SECONDS
phase() { printf '\n== [%3ds] %s\n' $((SECONDS - e2e_started)) "$*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

# e2e_bed_up: the bed up, `work` (a folder in it) made, the share holding
# old.txt, last written 5 days ago and writable by every test user, and
# $work/upload.bin, 4000 random bytes to put.
e2e_bed_up() {
    tb_up
    work="$TB_DIR/e2e"
    mkdir -p "$work"
    printf 'written before the run\n' >"$TB_SHARE/old.txt"
    touch -d '5 days ago' "$TB_SHARE/old.txt"
    chmod 0666 "$TB_SHARE/old.txt"
    head -c 4000 /dev/urandom >"$work/upload.bin"
}

# e2e_show_runs DIR...: after a failure, what each agent run (tovagent or
# tovreplay) in DIR wrote: its console, its data log and the end of its
# error log, on standard error.
e2e_show_runs() {
    local run
    for run in "$@"; do
        echo "---- console of $run"; cat "$run/console.txt"
        echo "---- data log of $run"; cat "$run/TOVagent.log"
        echo "---- error log of $run (tail)"; tail -n 20 "$run/TOVagentERR.log"
    done >&2 2>/dev/null
}
