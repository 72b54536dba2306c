#!/usr/bin/env bash
# Installs what is missing, builds the Release program and runs it against the simulated lane:
# a private mosquitto (unless a broker already listens on the port), lane-sim with the devices,
# the board services, the barrier, the four cameras and the card back office, and a gui.conf in
# run/ that points at them. Everything started here stops when the program exits, and when this
# script is stopped (Ctrl-C, or a signal to it).
#
#   bash scripts/run.sh [program arguments]          the simulated lane (cameras at port 80: root)
#   bash scripts/run.sh --board [program arguments]  the program alone, against a real board's
#                                                    services, in run/board with its own gui.conf
#
# Arguments are passed to the program (try --help). ZELK_WORKDIR moves run/, ZELK_MQTT_PORT the
# broker's port (1883).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

board=0
if [ "${1:-}" = "--board" ]; then
  board=1
  shift
fi

bash "$root/scripts/install-deps.sh"

# The lane is built with the test peers; only these two targets are compiled.
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_TESTS=ON -DZELK_WERROR=OFF >/dev/null
cmake --build "$build" --target zelk-terminal-ui lane-sim

program="$build/src/zelk-terminal-ui"
workdir="${ZELK_WORKDIR:-$root/run}"

started=()

stop_started() {
  local pid
  for pid in "${started[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null || true
  done
  for pid in "${started[@]}"; do
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$pid" 2>/dev/null || true
  done
}
trap stop_started EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

program_command=("$program")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  program_command=(xvfb-run -a -s "-screen 0 1024x600x24" "$program")
fi

# The program, with its virtual display if it has one, runs in a process group of its own like
# the helpers, and the script waits for it: in the foreground it would hold off a signal to the
# script until it ended by itself.
run_program() {
  setsid "${program_command[@]}" "$@" &
  local pid=$! status=0
  started=("$pid" "${started[@]}")
  wait "$pid" || status=$?
  return "$status"
}

# The program keeps gui.conf, terminal.db and its reports in the working directory.
if [ "$board" -eq 1 ]; then
  mkdir -p "$workdir/board"
  cd "$workdir/board"
  run_program "$@"
  exit $?
fi
for arg in "$@"; do
  case "$arg" in
    -h|--help|-V|--version) mkdir -p "$workdir"; cd "$workdir"; run_program "$@"; exit $? ;;
  esac
done

lane="$workdir/lane"
mkdir -p "$lane"
port="${ZELK_MQTT_PORT:-1883}"

listening() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Each helper runs in a process group of its own, stopped as a whole.
if listening "$port"; then
  echo "run.sh: using the broker on 127.0.0.1:$port"
else
  cat > "$lane/mosquitto.conf" <<EOF
listener $port 127.0.0.1
allow_anonymous true
persistence false
EOF
  if [ "$(id -u)" -eq 0 ]; then
    echo "user root" >> "$lane/mosquitto.conf"
  fi
  setsid mosquitto -c "$lane/mosquitto.conf" > "$lane/mosquitto.log" 2>&1 &
  started+=("$!")
  for _ in $(seq 100); do
    listening "$port" && break
    sleep 0.1
  done
  listening "$port" || { echo "run.sh: mosquitto did not start, see $lane/mosquitto.log" >&2; exit 1; }
  echo "run.sh: started mosquitto on 127.0.0.1:$port"
fi

# lane-sim sets the keys that point at it in gui.conf (other keys stay) and writes the id files.
QT_LOGGING_RULES="*.debug=false" setsid "$build/tests/peers/lane-sim" --host 127.0.0.1 --port "$port" \
  --barrier-port 1502 --camera-port 80 --camera-post-port 8000 --back-office-port 9876 \
  --work-dir "$lane" --config "$workdir/gui.conf" > "$lane/lane-sim.out" 2> "$lane/lane-sim.log" &
lanepid=$!
started+=("$lanepid")
for _ in $(seq 300); do
  grep -q 'lane-sim: ready' "$lane/lane-sim.out" 2>/dev/null && break
  kill -0 "$lanepid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q 'lane-sim: ready' "$lane/lane-sim.out" 2>/dev/null; then
  echo "run.sh: lane-sim did not come up:" >&2
  tail -n 5 "$lane/lane-sim.log" >&2
  exit 1
fi
if grep -qs '^apiKey=' "$lane/xdg/oruv/zelk-card-bo.conf"; then
  echo "run.sh: lane-sim ready (log: $lane/lane-sim.log)"
else
  echo "run.sh: lane-sim ready (log: $lane/lane-sim.log); the terminal registers in about 35 s"
fi

# The lane's registration stays out of the user's own settings store.
cd "$workdir"
XDG_CONFIG_HOME="$lane/xdg" run_program "$@"
