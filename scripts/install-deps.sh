#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need.
# Safe to run again: it does nothing when everything is already there.
set -euo pipefail

PACKAGES=(
  qtbase5-dev qtbase5-dev-tools qtdeclarative5-dev qtquickcontrols2-5-dev
  qtmultimedia5-dev libqt5serialbus5-dev libqt5sql5-sqlite libqt5svg5
  qml-module-qtquick2 qml-module-qtquick-window2 qml-module-qtquick-layouts
  qml-module-qtquick-controls qml-module-qtquick-controls2
  qml-module-qtquick-templates2 qml-module-qtquick-extras
  qml-module-qtgraphicaleffects qml-module-qtqml-models2
  qml-module-qt-labs-settings qml-module-qtmultimedia qml-module-qttest
  libqt5multimedia5-plugins libmosquitto-dev mosquitto mosquitto-clients
  libqrcodegencpp-dev libssl-dev openssl qttools5-dev qttools5-dev-tools
  pkg-config cmake g++ ninja-build xvfb xauth imagemagick fonts-dejavu-core
  libgl1-mesa-dri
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
