#!/usr/bin/env bash
# The Debian package cpack makes: what it installs where, what it declares,
# a unit systemd accepts, a logrotate file logrotate accepts, and settings
# that start the agent unattended with its logs in /var/log/tovagent.
# Nothing is installed on this machine: the package is only unpacked into a
# scratch folder.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/package_lib.sh"
build="$(cd "$1" && pwd)"
pkg_need_tools cpack dpkg-deb

work="$(mktemp -d /tmp/tovpkg.XXXXXX)"
trap 'rm -rf "$work"' EXIT
deb="$(pkg_build_deb "$build" "$work")"

# Files, with their modes: the programs executable, the rest not.
dpkg-deb -c "$deb" | awk '{ sub(/^\./, "", $6); print $1, $6 }' >"$work/listing"
for want in \
    "-rwxr-xr-x /opt/tovagent/tovagent" \
    "-rwxr-xr-x /opt/tovagent/tovreplay" \
    "-rwxr-xr-x /opt/tovagent/tovreport" \
    "-rwxr-xr-x /opt/tovagent/tovcollect" \
    "-rwxr-xr-x /opt/tovagent/tovquery" \
    "-rw-r--r-- /usr/share/doc/tovagent/examples/rsyslog/tovcollect.ini" \
    "-rw-r--r-- /usr/share/doc/tovagent/examples/rsyslog/tovagent-forward.conf" \
    "-rw-r--r-- /usr/share/doc/tovagent/examples/rsyslog/tovagent-collector.conf" \
    "-rw-r--r-- /opt/tovagent/TOVagent.ini" \
    "-rw-r--r-- /lib/systemd/system/tovagent.service" \
    "-rw-r--r-- /etc/logrotate.d/tovagent"; do
    grep -qxF -- "$want" "$work/listing" || { cat "$work/listing" >&2; pkg_fail "not in the package: $want"; }
done
# Nothing of the build tree beyond the programs (tests, benchmark, fuzzers).
if grep -E ' /.*(tov_tests|tov_bench|tov_fuzz|tov_state_probe)' "$work/listing"; then
    pkg_fail "build-only programs in the package"
fi

# The rsyslog configurations are examples: nothing in rsyslog's own folder.
if grep -E ' /etc/rsyslog' "$work/listing"; then pkg_fail "the package enables an rsyslog configuration"; fi

# Control fields and maintainer scripts.
control() { dpkg-deb -f "$deb" "$1"; }
for dep in libpcap0.8 samba-common-bin; do
    control Depends | tr ',' '\n' | grep -qE "^ *$dep( |\$)" || pkg_fail "Depends lacks $dep: $(control Depends)"
done
for rec in python3-matplotlib python3-pandas; do
    control Recommends | tr ',' '\n' | grep -qE "^ *$rec\$" || pkg_fail "Recommends lacks $rec"
done
for sug in rsyslog rsyslog-relp python3-psycopg2; do
    control Suggests | tr ',' '\n' | grep -qE "^ *$sug\$" || pkg_fail "Suggests lacks $sug"
done
dpkg-deb -e "$deb" "$work/control"
# The administrator's settings survive upgrades.
for conf in /opt/tovagent/TOVagent.ini /etc/logrotate.d/tovagent; do
    grep -qxF "$conf" "$work/control/conffiles" || pkg_fail "$conf is not a conffile"
done
for script in postinst prerm postrm; do
    [ -x "$work/control/$script" ] || pkg_fail "$script missing or not executable"
    sh -n "$work/control/$script" || pkg_fail "$script is not valid sh"
done

root="$work/root"
dpkg-deb -x "$deb" "$root"

# The settings start logging without input, on an adapter chosen by name,
# with every log in /var/log/tovagent.
ini="$root/opt/tovagent/TOVagent.ini"
for line in "AutoRun=1" "DeviceName=" \
    "DataLogFileFullPath=/var/log/tovagent/TOVagent.log" \
    "ErrorLogFileFullPath=/var/log/tovagent/TOVagentERR.log" \
    "DebugLogFileFullPath=/var/log/tovagent/TOVagentDBG.log" \
    "JsonLog=/var/log/tovagent/TOVagent.jsonl" \
    "MetricsFile=/var/lib/prometheus/node-exporter/tovagent.prom"; do
    grep -qxF "$line" "$ini" || pkg_fail "TOVagent.ini lacks $line"
done

# The forwarder follows the JSON log the settings name, and the collector
# runs the writer the package installs; rsyslogd accepts both where
# rsyslog.conf would include them (after it sets the work folder).
examples="$root/usr/share/doc/tovagent/examples/rsyslog"
json_log="$(sed -n 's/^JsonLog=//p' "$ini")"
grep -qF "file=\"$json_log\"" "$examples/tovagent-forward.conf" || pkg_fail "the forwarder does not follow $json_log"
writer="$(sed -n 's/^ *binary="\([^ "]*\).*/\1/p' "$examples/tovagent-collector.conf")"
[ -n "$writer" ] && [ -x "$root$writer" ] || pkg_fail "the collector's writer '$writer' is not in the package"
if command -v rsyslogd >/dev/null 2>&1 && compgen -G "/usr/lib/*/rsyslog/omrelp.so" >/dev/null; then
    mkdir -p "$work/rsyslog"
    for example in tovagent-forward.conf tovagent-collector.conf; do
        printf 'global(workDirectory="%s")\ninclude(file="%s")\n' "$work/rsyslog" "$examples/$example" \
            >"$work/rsyslog/$example"
        rsyslogd -N1 -f "$work/rsyslog/$example" >"$work/rsyslog/check.txt" 2>&1 \
            || { cat "$work/rsyslog/check.txt" >&2; pkg_fail "rsyslogd does not accept $example"; }
    done
else
    pkg_log "rsyslog or rsyslog-relp missing: the rsyslog examples not checked"
fi

# systemd reads the unit with this machine's own units beside it; its
# program is looked up in the scratch root.
if command -v systemd-analyze >/dev/null 2>&1; then
    mkdir -p "$work/units"
    sed "s|=/opt/tovagent/|=$root/opt/tovagent/|" "$root/lib/systemd/system/tovagent.service" \
        >"$work/units/tovagent.service"
    if ! systemd-analyze verify "$work/units/tovagent.service" >"$work/verify.txt" 2>&1 \
        || [ -s "$work/verify.txt" ]; then
        cat "$work/verify.txt" >&2
        pkg_fail "systemd-analyze verify does not accept tovagent.service"
    fi
else
    pkg_log "systemd-analyze missing: unit not verified"
fi

if command -v logrotate >/dev/null 2>&1; then
    logrotate --debug --state "$work/logrotate.state" "$root/etc/logrotate.d/tovagent" >"$work/logrotate.txt" 2>&1 \
        || { cat "$work/logrotate.txt" >&2; pkg_fail "logrotate does not accept the logrotate file"; }
    for log in TOVagent.log TOVagentERR.log TOVagentDBG.log TOVagent.jsonl; do
        grep -qF "/var/log/tovagent/$log" "$work/logrotate.txt" || pkg_fail "logrotate does not rotate $log"
    done
fi

# The unpacked programs run: the agent up to its menu (it then stops, as no
# DeviceName is set), the report tool's help.
(cd "$work" && unshare -n "$root/opt/tovagent/tovagent" </dev/null >"$work/agent.txt" 2>&1) || true
grep -qF '5) Exit' "$work/agent.txt" || { cat "$work/agent.txt" >&2; pkg_fail "the unpacked agent shows no menu"; }
if /usr/bin/python3 -c 'import matplotlib, pandas' 2>/dev/null; then
    "$root/opt/tovagent/tovreport" --help >/dev/null || pkg_fail "the unpacked tovreport does not run"
fi
"$root/opt/tovagent/tovcollect" --help >/dev/null 2>&1 || pkg_fail "the unpacked tovcollect does not run"
"$root/opt/tovagent/tovquery" --help >/dev/null 2>&1 || pkg_fail "the unpacked tovquery does not run"
pkg_log "ok: $(basename "$deb")"
