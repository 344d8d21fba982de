#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail
case "${1:-}" in
    -h | --help) echo "Usage: dev/deps.sh   installs the Debian packages the build and the tests need (apt-get)"; exit 0 ;;
    "") ;;
    *) echo "deps: no options but --help, not '$1'" >&2; exit 2 ;;
esac

packages=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev libxerces-c-dev
          iproute2 sox socat netcat-openbsd tmux libxml2-utils libcurl4-openssl-dev duktape-dev curl tshark wireshark-common sip-tester baresip
          kamailio linphone-cli
          qt6-base-dev xvfb xdotool imagemagick tesseract-ocr
          flite flite1-dev libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us python3)
missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update -qq
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi
