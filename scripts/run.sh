#!/usr/bin/env bash
# Installs what is missing, builds the Release program and runs it against the simulated lane:
# a private mosquitto (unless a broker already listens on the port), lane-sim with the devices,
# the board services, the barrier, the four cameras and the card back office, and a gui.conf in
# run/ that points at them. Everything started here stops when the program exits, and when this
# script is stopped (Ctrl-C, or a signal to it). See usage() for the options.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

synopsis="Usage: bash scripts/run.sh [--board] [program options]"
usage() {
  cat <<EOF
$synopsis

Builds the Release program and the simulated lane (lane-sim) in build/release and runs the
program in run/ against that lane: a private mosquitto, lane-sim with the card dispenser and
RFID reader, the board's services, the barrier, the four cameras (at port 80 of 127.0.0.11 to
127.0.0.14: root) and the card back office, and a run/gui.conf that points at them. What it
started stops with the program, or when the command is stopped (Ctrl-C, a signal).

Options:
  --board         the program alone, against a real board's services, in run/board with a
                  gui.conf of its own (the first argument only)
  -h, --help      this help, then the program's options

Environment:
  ZELK_WORKDIR    the directory of gui.conf, terminal.db and the program's reports, with the
                  lane's files and logs in its lane/ (default: run/ in the checkout)
  ZELK_MQTT_PORT  the broker's port on 127.0.0.1 (default 1883); a broker that already listens
                  there is used as it is
  DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM
                  the program's display; with none of them set it gets an Xvfb of its own

Any other argument goes to the program.
EOF
}

board=0
if [ "${1:-}" = "--board" ]; then
  board=1
  shift
fi
help=0
for arg in "$@"; do
  case "$arg" in
    -h | --help) help=1 ;;
  esac
done
port="${ZELK_MQTT_PORT:-1883}"
if ! [[ "$port" =~ ^[0-9]{1,5}$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
  echo "run.sh: ZELK_MQTT_PORT is no port: $port" >&2
  echo "$synopsis; --help lists them." >&2
  exit 2
fi

if [ "$help" -eq 1 ]; then
  usage
  echo
fi
bash "$root/scripts/install-deps.sh"

# The lane is built with the test peers; only these two targets are compiled.
build="$root/build/release"
build_program() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_TESTS=ON -DZELK_WERROR=OFF >/dev/null
  cmake --build "$build" --target zelk-terminal-ui lane-sim
}
program="$build/src/zelk-terminal-ui"

# The program reads its command line before it needs a display or touches a file of its own;
# Qt's runtime directory stays in the build.
program_says() {
  mkdir -p "$build/runtime"
  chmod 700 "$build/runtime"
  (cd "$build" && QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$build/runtime" "$program" "$@")
}

if [ "$help" -eq 1 ]; then
  # Quietly: the help is what was asked for.
  mkdir -p "$build"
  build_program >"$build/build.log" 2>&1 || {
    cat "$build/build.log" >&2
    exit 1
  }
  echo "The program's options:"
  program_says --help 2>/dev/null | sed -n '/^Options:/,$p' | tail -n +2
  exit 0
fi

build_program

# An option the program would refuse is refused here, before anything starts: with every option
# known, --version makes it print its version and end (given first, no option takes it for its
# value).
checked=0
errors="$(program_says --version "$@" 2>&1 >/dev/null)" || checked=$?
if [ "$checked" -ne 0 ]; then
  if grep -q '^ERROR: ' <<<"$errors"; then
    grep '^ERROR: ' <<<"$errors" | sed 's/^ERROR: /run.sh: /' >&2
  else
    echo "$errors" >&2
  fi
  echo "$synopsis; --help lists them." >&2
  exit 2
fi
for arg in "$@"; do
  case "$arg" in
    -V | --version)
      program_says --version 2>/dev/null
      exit 0
      ;;
  esac
done

workdir="${ZELK_WORKDIR:-$root/run}"
started=()

# Each one started runs in a process group of its own, stopped as a whole, the last started
# first (the program, its display, the lane, the broker), once its leader has ended, or killed
# after 5 s.
stop_started() {
  local i pid
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do
    pid="${started[$i]}"
    kill -TERM -- "-$pid" 2>/dev/null || true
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

# The program's files below `dir`: a runtime directory of its own when the session has none,
# and a virtual display when there is none, with its authority file there too (Xvfb removes its
# lock and socket when it is stopped; nothing goes to a temporary directory).
prepare_session() {
  local dir="$1"
  mkdir -p "$dir"
  if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
    mkdir -p "$dir/runtime"
    chmod 700 "$dir/runtime"
    export XDG_RUNTIME_DIR="$dir/runtime"
  fi
  if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ] || [ -n "${QT_QPA_PLATFORM:-}" ]; then
    return
  fi
  local auth="$dir/Xauthority" number="$dir/xvfb.display" cookie
  rm -f "$auth" "$number"
  (umask 077 && : >"$auth")
  # A cookie for any display: Xvfb picks a free one itself and says which when it is ready.
  cookie="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
  echo "ffff 0000 0000 0012 $(printf MIT-MAGIC-COOKIE-1 | od -An -tx1 | tr -d ' \n') 0010 $cookie" |
    xauth -q -f "$auth" nmerge -
  setsid Xvfb -displayfd 3 -auth "$auth" -nolisten tcp -screen 0 1024x600x24 3>"$number" >"$dir/xvfb.log" 2>&1 &
  local xvfb=$!
  started+=("$xvfb")
  for _ in $(seq 100); do
    [ -s "$number" ] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.1
  done
  if ! [ -s "$number" ]; then
    echo "run.sh: Xvfb did not start, see $dir/xvfb.log" >&2
    exit 1
  fi
  export DISPLAY=":$(tr -d '\n' <"$number")" XAUTHORITY="$auth"
}

# The program runs in a process group of its own like the helpers, and the script waits for
# it: in the foreground it would hold off a signal to the script until it ended by itself.
run_program() {
  setsid "$program" "$@" &
  local pid=$! status=0
  started+=("$pid")
  wait "$pid" || status=$?
  return "$status"
}

# The program keeps gui.conf, terminal.db and its reports in the working directory.
if [ "$board" -eq 1 ]; then
  prepare_session "$workdir/board"
  cd "$workdir/board"
  run_program "$@"
  exit $?
fi

lane="$workdir/lane"
mkdir -p "$lane"

listening() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

if listening "$port"; then
  echo "run.sh: using the broker on 127.0.0.1:$port"
else
  cat >"$lane/mosquitto.conf" <<EOF
listener $port 127.0.0.1
allow_anonymous true
persistence false
EOF
  if [ "$(id -u)" -eq 0 ]; then
    echo "user root" >>"$lane/mosquitto.conf"
  fi
  setsid mosquitto -c "$lane/mosquitto.conf" >"$lane/mosquitto.log" 2>&1 &
  started+=("$!")
  for _ in $(seq 100); do
    listening "$port" && break
    sleep 0.1
  done
  listening "$port" || {
    echo "run.sh: mosquitto did not start, see $lane/mosquitto.log" >&2
    exit 1
  }
  echo "run.sh: started mosquitto on 127.0.0.1:$port"
fi

# lane-sim sets the keys that point at it in gui.conf (other keys stay) and writes the id files.
QT_LOGGING_RULES="*.debug=false" setsid "$build/tests/peers/lane-sim" --host 127.0.0.1 --port "$port" \
  --barrier-port 1502 --camera-port 80 --camera-post-port 8000 --back-office-port 9876 \
  --work-dir "$lane" --config "$workdir/gui.conf" >"$lane/lane-sim.out" 2>"$lane/lane-sim.log" &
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
  echo "run.sh: lane-sim ready (logs in $lane)"
else
  echo "run.sh: lane-sim ready (logs in $lane); the terminal registers in about 35 s"
fi

prepare_session "$lane"
# The lane's registration stays out of the user's own settings store.
cd "$workdir"
XDG_CONFIG_HOME="$lane/xdg" run_program "$@"
