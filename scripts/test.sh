#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the whole test suite under Xvfb.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"

build="$root/build/asan"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELK_SANITIZE=ON -DZELK_BUILD_TESTS=ON
cmake --build "$build" -j "$(nproc)"

# The run command's optimised build gets other warnings from the compiler: here they are
# errors too, as in every developer build (the shipped build only reports them). It also
# builds the simulated lane and the soak.
release="$root/build/release-ci"
cmake -S "$root" -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_TESTS=ON -DZELK_WERROR=ON
cmake --build "$release" -j "$(nproc)" --target zelk-terminal-ui lane-sim bench_soak

cd "$build"
xvfb-run -a -s "-screen 0 1024x600x24" \
  ctest --output-on-failure --timeout 300 -j "$(nproc)" "$@"

# The short lane soak, on its own so that the suite's load does not stretch it; a fixed seed
# keeps its fault schedule the same from run to run.
"$release/bench/soak/bench_soak" --vehicles 20 --block 5 --fault-rate 1 --seed 15
