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
