# What the end-to-end scripts share. Source after setting `here` (this
# folder) and PY (Debian's python3, which has impacket); sources the bed.

# e2e_require CMD...: exit 77 (skipped) without root, a command, or impacket.
e2e_require() {
    if [ "$(id -u)" -ne 0 ]; then echo "SKIP: needs root" >&2; exit 77; fi
    local cmd
    for cmd in "$@"; do
        command -v "$cmd" >/dev/null || { echo "SKIP: $cmd missing" >&2; exit 77; }
    done
    "$PY" -c 'import impacket' 2>/dev/null || { echo "SKIP: python3-impacket missing" >&2; exit 77; }
}

# shellcheck source=tests/e2e/testbed.sh
source "$here/testbed.sh"
# shellcheck source=tests/e2e/agent_bed.sh
source "$here/agent_bed.sh"

e2e_started=$SECONDS
phase() { printf '\n== [%3ds] %s\n' $((SECONDS - e2e_started)) "$*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
