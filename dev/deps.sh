#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail

packages=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev libxerces-c-dev
          sox socat netcat-openbsd tmux libcurl4-openssl-dev duktape-dev curl tshark wireshark-common sip-tester baresip kamailio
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
