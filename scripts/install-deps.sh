#!/usr/bin/env bash
# Installs the Debian packages that are missing, as root (through sudo when not
# run as root).
#   scripts/install-deps.sh          what building and running need (deps/run.txt)
#   scripts/install-deps.sh --test   that and what the tests add (deps/test.txt)
# Lists: one package a line, # starts a comment. Runs `apt-get update` once, and
# only when something is missing; idempotent and quiet.
#
# The test peers vsftpd and mosquitto are servers whose packages enable and
# start them. When this script installs them, it keeps them from starting
# during the install (a policy-rc.d that refuses) and disables them afterwards,
# so no server is left enabled or running; the tests start their own instances.
# Servers that were installed before are left as they are.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

lists=("$here/deps/run.txt")
case "${1:-}" in
  "") ;;
  --test) lists+=("$here/deps/test.txt") ;;
  *) echo "usage: $0 [--test]" >&2; exit 2 ;;
esac
servers=(vsftpd mosquitto)
for list in "${lists[@]}"; do
  [[ -r "$list" ]] || { echo "$0: the package list $list is missing" >&2; exit 1; }
done

mapfile -t wanted < <(cat "${lists[@]}" | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi

new_servers=()
for pkg in "${missing[@]}"; do
  for s in "${servers[@]}"; do [[ "$pkg" == "$s" ]] && new_servers+=("$s"); done
done

policy=/usr/sbin/policy-rc.d
our_policy=false
remove_policy() {
  if $our_policy; then "${sudo[@]}" rm -f "$policy"; fi
}
trap remove_policy EXIT

# Leaves a server this script installed disabled and stopped.
disable_server() {
  local s=$1
  if [[ -d /run/systemd/system ]]; then
    "${sudo[@]}" systemctl disable --now --quiet "$s.service"
  elif command -v systemctl > /dev/null; then
    "${sudo[@]}" systemctl disable --quiet "$s.service" 2> /dev/null || "${sudo[@]}" deb-systemd-helper disable "$s.service"
  else
    "${sudo[@]}" deb-systemd-helper disable "$s.service"
  fi
  # The System V links, for a machine started without systemd.
  "${sudo[@]}" update-rc.d "$s" disable > /dev/null 2>&1 || true
  if ! $refused_starts && [[ ! -d /run/systemd/system ]]; then
    "${sudo[@]}" invoke-rc.d "$s" stop > /dev/null 2>&1 || true
  fi
}

if [[ ${#missing[@]} -gt 0 ]]; then
  echo "Installing: ${missing[*]}"
  refused_starts=true
  if [[ ${#new_servers[@]} -gt 0 ]]; then
    if [[ ! -e "$policy" ]]; then
      printf '#!/bin/sh\n# Written by PanelWright'"'"'s scripts/install-deps.sh while it installs; refuses every start.\nexit 101\n' |
        "${sudo[@]}" tee "$policy" > /dev/null
      "${sudo[@]}" chmod 0755 "$policy"
      our_policy=true
    else
      # The machine's own policy decides; a server it let start is stopped below.
      rc=0
      "$policy" "${new_servers[0]}" start > /dev/null 2>&1 || rc=$?
      [[ $rc -eq 101 ]] || refused_starts=false
    fi
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq > /dev/null
  "${sudo[@]}" apt-get install -y -qq "${missing[@]}" > /dev/null
  for s in "${new_servers[@]}"; do disable_server "$s"; done
fi

# Stored plate passwords are bound to the machine's id; minimal systems may lack one.
if [[ ! -s /etc/machine-id && ! -s /var/lib/dbus/machine-id ]]; then
  "${sudo[@]}" dbus-uuidgen --ensure=/etc/machine-id
fi
