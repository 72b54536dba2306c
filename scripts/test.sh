#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the whole test suite under Xvfb, with the short lane
# soak against the sanitizer build's program beside it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"

build="$root/build/asan"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELK_SANITIZE=ON -DZELK_BUILD_TESTS=ON
cmake --build "$build" -j "$(nproc)" --target zelk-terminal-ui lane-sim bench_soak

# The short lane soak mostly waits on the lane's own delays, so it runs while the rest is built
# and the suite runs; its stall bound follows the program's time-outs, not the machine's speed.
# A fixed seed keeps its fault schedule the same from run to run. Under the sanitizers its
# CPU and memory figures are not the program's own: the Release soak measures those.
soak_log="$build/soak-short.log"
mapfile -t sanitizer_env <"$build/sanitizer.env"
env "${sanitizer_env[@]}" "$build/bench/soak/bench_soak" --vehicles 20 --block 5 --fault-rate 1 --seed 15 >"$soak_log" 2>&1 &
soak=$!
release_build=
trap 'kill $soak $release_build 2>/dev/null || true' EXIT

cmake --build "$build" -j "$(nproc)"

# The run command's optimised build gets other warnings from the compiler: here they are
# errors too, as in every developer build (the shipped build only reports them). It is built
# while the suite runs, below the tests' priority: they mostly wait.
release="$root/build/release-ci"
release_log="$release/build.log"
mkdir -p "$release"
(nice -n 10 cmake -S "$root" -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_TESTS=ON \
  -DZELK_WERROR=ON && nice -n 10 cmake --build "$release" -j "$(nproc)" \
  --target zelk-terminal-ui lane-sim bench_soak) >"$release_log" 2>&1 &
release_build=$!

# The tests spend most of their time waiting on their peers and the program's time-outs, so
# twice as many run at once as there are CPUs.
suite=0
(cd "$build" && xvfb-run -a -s "-screen 0 1024x600x24" \
  ctest --output-on-failure --timeout 300 -j "$((2 * $(nproc)))" "$@") || suite=$?

release_status=0
wait "$release_build" || release_status=$?
soak_status=0
wait "$soak" || soak_status=$?
trap - EXIT
if [ "$release_status" -ne 0 ]; then
  cat "$release_log"
fi
cat "$soak_log"
if [ "$suite" -ne 0 ] || [ "$release_status" -ne 0 ] || [ "$soak_status" -ne 0 ]; then
  echo "test suite: exit $suite; Release build: exit $release_status; short lane soak: exit $soak_status" >&2
  exit 1
fi
