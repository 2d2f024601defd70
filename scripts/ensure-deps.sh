#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing.
set -euo pipefail
packages=(g++ cmake make pkg-config libssl-dev libsqlite3-dev sqlite3 libgtest-dev curl perl libnet-smpp-perl
  php-cgi kannel kannel-extras libwbxml2-utils python3 tshark imagemagick midicsv
  libopencore-amrnb-dev sox)
# The mail road's test peers: SMTP sink, name servers, POP3 server, an SMTP client.
packages+=(python3-aiosmtpd dnsmasq-base python3-dnslib dovecot-pop3d swaks)
# The control program's window toolkit and the virtual screen its tests draw on.
packages+=(qt6-base-dev xvfb)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing missing packages: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q "${missing[@]}"
