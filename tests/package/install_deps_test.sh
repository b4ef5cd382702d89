#!/usr/bin/env bash
# scripts/install-deps.sh leaves the machine's Samba units as they were: it
# installs with a policy-rc.d that refuses every service start, puts back a
# policy-rc.d that was there before (also after a failed install), and
# disables smbd, nmbd and samba-ad-dc again only when samba was new,
# winbind only when samba-testsuite pulled it in new, rsyslog only when it
# was new, and postgresql only when postgresql-15 pulled postgresql-common
# in new.
#
# Each case runs in a private mount namespace with apt-get, dpkg-query and
# the service tools replaced by stubs that log their calls, and tmpfs over
# /usr/sbin and /run: nothing is installed, nothing of the machine changes.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
script="$(cd "$here/../.." && pwd)/scripts/install-deps.sh"
# shellcheck source=tests/e2e/cannot_run.sh
source "$here/../e2e/cannot_run.sh"
need_root "a private mount namespace"
need_commands unshare

work="$(mktemp -d /tmp/tovdeps.XXXXXX)"
trap 'rm -rf "$work"' EXIT
all_packages="$(sed -n '/^packages=(/,/^)/p' "$script" | sed '1d;$d' | tr -s ' \n' '\n' | grep -v '^$')"

mkdir -p "$work/bin"
# dpkg-query -W -f=... PKG: installed when listed in $STUB/installed.
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
for last; do :; done
grep -qxF "$last" "$STUB/installed" && printf 'install ok installed'
exit 0
STUB
# apt-get: logs what policy-rc.d answers during the install, marks the
# packages installed (and winbind with samba-testsuite, its dependency),
# fails when $STUB/apt-fails exists.
cat >"$work/bin/apt-get" <<'STUB'
#!/bin/sh
[ "$1" = install ] || exit 0
answer=none
if [ -x /usr/sbin/policy-rc.d ]; then /usr/sbin/policy-rc.d smbd start; answer=$?; fi
echo "install policy=$answer" >>"$STUB/calls"
[ -e "$STUB/apt-fails" ] && exit 100
for p; do case "$p" in -*|install) ;; *) echo "$p" >>"$STUB/installed" ;; esac; done
for p; do [ "$p" = samba-testsuite ] && echo winbind >>"$STUB/installed"; done
for p; do [ "$p" = postgresql-15 ] && echo postgresql-common >>"$STUB/installed"; done
exit 0
STUB
for tool in systemctl deb-systemd-helper update-rc.d; do
    printf '#!/bin/sh\necho "%s $*" >>"$STUB/calls"\n' "$tool" >"$work/bin/$tool"
done
chmod +x "$work/bin"/*

# run_case NAME INSTALLED SYSTEMD OLD_POLICY APT_FAILS -> exit status; the
# calls and the policy-rc.d left behind in $work/NAME.
run_case() {
    local name="$1" installed="$2" systemd="$3" old_policy="$4" apt_fails="$5" dir="$work/$1"
    mkdir -p "$dir"
    printf '%s\n' $installed >"$dir/installed"
    # postgresql-15 comes with postgresql-common, as winbind with samba-testsuite.
    grep -qx postgresql-15 "$dir/installed" && echo postgresql-common >>"$dir/installed"
    : >"$dir/calls"
    [ "$apt_fails" = yes ] && touch "$dir/apt-fails"
    local status=0
    STUB="$dir" PATH="$work/bin:$PATH" unshare -m bash -c '
        set -e
        mount --make-rprivate /
        mount -t tmpfs tmpfs /usr/sbin
        mount -t tmpfs tmpfs /run
        [ "$1" = yes ] && mkdir -p /run/systemd/system
        [ "$2" = yes ] && printf "#!/bin/sh\nexit 0\n" >/usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d
        status=0
        bash "$3" >"$STUB/out" 2>&1 || status=$?
        if [ -e /usr/sbin/policy-rc.d ]; then cat /usr/sbin/policy-rc.d >"$STUB/policy-after"; fi
        exit $status' x "$systemd" "$old_policy" "$script" || status=$?
    return $status
}

fail() { echo "FAIL: $*" >&2; exit 1; }
calls() { cat "$work/$1/calls"; }
expect_call() { grep -qxF "$2" "$work/$1/calls" || { calls "$1" >&2; fail "$1: no call '$2'"; }; }
expect_no() { if grep -qE "$2" "$work/$1/calls"; then calls "$1" >&2; fail "$1: unexpected '$2'"; fi; }
no_policy_left() { [ ! -e "$work/$1/policy-after" ] || fail "$1: policy-rc.d left behind"; }
old_policy_back() { grep -qx 'exit 0' "$work/$1/policy-after" 2>/dev/null || fail "$1: the old policy-rc.d is not back"; }

everything_but_samba="$(grep -vx samba <<<"$all_packages")"
everything_but_chromium="$(grep -vx chromium <<<"$all_packages")"
everything_but_testsuite="$(grep -vx samba-testsuite <<<"$all_packages")"
everything_but_rsyslog="$(grep -vx rsyslog <<<"$all_packages")"
everything_but_postgresql="$(grep -vx postgresql-15 <<<"$all_packages")"

run_case new-samba "$everything_but_samba" no no no
expect_call new-samba "install policy=101"
for unit in smbd nmbd samba-ad-dc; do expect_call new-samba "deb-systemd-helper disable $unit.service"; done
expect_no new-samba '^systemctl'
no_policy_left new-samba
grep -q 'disabled again' "$work/new-samba/out" || fail "new-samba: the script does not say what it did"

run_case new-samba-systemd "$everything_but_samba" yes yes no
expect_call new-samba-systemd "install policy=101"
for unit in smbd nmbd samba-ad-dc; do expect_call new-samba-systemd "systemctl disable --now $unit.service"; done
old_policy_back new-samba-systemd

run_case samba-was-there "$everything_but_chromium" yes no no
expect_call samba-was-there "install policy=101"
expect_no samba-was-there 'disable'
no_policy_left samba-was-there

run_case new-winbind "$everything_but_testsuite" yes no no
expect_call new-winbind "systemctl disable --now winbind.service"
expect_no new-winbind 'smbd|nmbd|samba-ad-dc'

run_case winbind-was-there "$everything_but_testsuite winbind" yes no no
expect_no winbind-was-there 'disable'

run_case new-rsyslog "$everything_but_rsyslog" yes no no
expect_call new-rsyslog "systemctl disable --now rsyslog.service"
expect_no new-rsyslog 'smbd|nmbd|samba-ad-dc|winbind'

run_case new-postgresql "$everything_but_postgresql" yes no no
expect_call new-postgresql "systemctl disable --now postgresql.service"
expect_no new-postgresql 'smbd|nmbd|samba-ad-dc|winbind|rsyslog'

run_case nothing-missing "$all_packages" yes no no
expect_no nothing-missing 'install'

if run_case install-fails "$everything_but_samba" no yes yes; then fail "install-fails: the script succeeded"; fi
expect_no install-fails 'disable'
old_policy_back install-fails
echo "ok"
