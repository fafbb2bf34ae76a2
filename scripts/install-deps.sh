#!/usr/bin/env bash
# Installs the Debian packages that the build, the program and the tests need.
# The lists live in scripts/deps/*.txt (one package a line, # starts a comment).
# Runs `apt-get update` once, and only when something is missing; idempotent and quiet.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

mapfile -t wanted < <(cat "$here"/deps/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq > /dev/null
  "${sudo[@]}" apt-get install -y -qq "${missing[@]}" > /dev/null
fi

# Stored plate passwords are bound to the machine's id; minimal systems may lack one.
if [[ ! -s /etc/machine-id && ! -s /var/lib/dbus/machine-id ]]; then
  "${sudo[@]}" dbus-uuidgen --ensure=/etc/machine-id
fi
