#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Safe to run again: it asks apt only for what is missing.
#
# The tests run a private smbd of their own; the machine's own Samba services
# are left as they were. Debian's samba package enables and starts smbd, nmbd
# and samba-ad-dc when it is installed, and winbind (which samba-testsuite
# pulls in) its own unit, rsyslog (the log collector test runs private
# rsyslogd processes) takes over the machine's system log when it starts,
# and postgresql-common starts the main cluster that postgresql-15 makes
# (the tests run private clusters in temp folders), so
# the install runs with a policy-rc.d that lets no service start, and the
# units of such a package that was not installed before are disabled again
# afterwards.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libpcap-dev libssl-dev nlohmann-json3-dev libgtest-dev libbenchmark-dev
  clang libclang-rt-14-dev
  samba smbclient tcpdump ethtool python3-impacket iproute2 util-linux time
  tshark tcpreplay samba-testsuite
  systemd logrotate file dpkg-dev
  python3-matplotlib python3-pandas chromium python3-prometheus-client
  rsyslog rsyslog-relp postgresql-15 python3-psycopg2
  libkrb5-dev samba-ad-dc samba-ad-provision
)
# The packages whose install enables services, and their units.
declare -A service_units=([samba]="smbd nmbd samba-ad-dc" [winbind]="winbind" [samba-ad-dc]="samba-ad-dc" [rsyslog]="rsyslog"
                          [postgresql-common]="postgresql")

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
((${#missing[@]})) || exit 0

new_service_packages=()
for p in "${!service_units[@]}"; do
  installed "$p" || new_service_packages+=("$p")
done

# policy-rc.d answers 101 ("not allowed") to every request to start a
# service during the install. One that was there before is put back.
policy=/usr/sbin/policy-rc.d
policy_saved=
restore_policy() {
  if [ -n "$policy_saved" ]; then mv -f "$policy_saved" "$policy"; else rm -f "$policy"; fi
}
if [ -e "$policy" ]; then
  policy_saved="$(mktemp "$policy.tovagent.XXXXXX")"
  cp -p "$policy" "$policy_saved"
fi
trap restore_policy EXIT
printf '#!/bin/sh\n# tovagent install-deps: no service starts during this install.\nexit 101\n' >"$policy"
chmod 0755 "$policy"

echo "Installing: ${missing[*]}"
echo "(no service is started during the install)"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

restore_policy
trap - EXIT

disable_unit() {
  local unit=$1
  if [ -d /run/systemd/system ]; then
    systemctl disable --now "$unit.service" >/dev/null 2>&1 || true
  else
    # No systemd running (a container, a chroot): remove the enable links
    # and the SysV start links by hand.
    if command -v deb-systemd-helper >/dev/null 2>&1; then
      deb-systemd-helper disable "$unit.service" >/dev/null 2>&1 || true
    fi
    if [ -e "/etc/init.d/$unit" ]; then update-rc.d "$unit" disable >/dev/null 2>&1 || true; fi
  fi
}

for p in "${new_service_packages[@]}"; do
  installed "$p" || continue
  for unit in ${service_units[$p]}; do disable_unit "$unit"; done
  echo "$p was new: its units (${service_units[$p]}) were not started and are disabled again"
  echo "(the tests start private servers of their own)."
done
