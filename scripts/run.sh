#!/usr/bin/env bash
# Installs what is missing, builds the Release program and runs it.
# Arguments are passed to the program (try --help).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_TESTS=OFF -DZELK_WERROR=OFF
cmake --build "$build" --target zelk-terminal-ui

# The program keeps gui.conf, terminal.db and its reports in the working directory.
workdir="${ZELK_WORKDIR:-$root/run}"
mkdir -p "$workdir"
cd "$workdir"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1024x600x24" "$build/src/zelk-terminal-ui" "$@"
fi
exec "$build/src/zelk-terminal-ui" "$@"
