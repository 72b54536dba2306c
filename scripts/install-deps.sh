#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need.
# Safe to run again: it does nothing when everything is already there.
set -euo pipefail

PACKAGES=(
  # Build: compiler and tools, the Qt modules the libraries link, the translation tools,
  # the MQTT and QR code libraries.
  cmake g++ ninja-build pkg-config
  qtbase5-dev qtbase5-dev-tools qtdeclarative5-dev qtquickcontrols2-5-dev
  libqt5serialbus5-dev qttools5-dev qttools5-dev-tools
  libmosquitto-dev libqrcodegencpp-dev
  # Run: the SQLite driver, the SVG image plug-in and the QML modules the screens import.
  libqt5sql5-sqlite libqt5svg5
  qml-module-qtquick2 qml-module-qtquick-window2 qml-module-qtquick-layouts
  qml-module-qtquick-controls qml-module-qtquick-controls2
  qml-module-qtquick-templates2 qml-module-qtquick-extras
  qml-module-qtgraphicaleffects qml-module-qtqml-models2
  # Tests and the run command: the broker and its clients, certificates, a display.
  mosquitto mosquitto-clients openssl xvfb xauth libgl1-mesa-dri
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
