#!/usr/bin/env bash
# Runs the whole receiver road on 127.0.0.1, in a fresh temporary folder:
#
#   tools/demo/run_demo.sh [BUILD_DIR]      (tools/demo.sh builds, then calls this)
#
# It starts omniNames and omniEvents (with the channel "SystemEventChannel"),
# holmd and ferrind from their example configurations, and an event consumer;
# sends a command message, a file message (reordered, with duplicates) and a
# heartbeat with qel_send; shows what arrived; then stops every process it
# started and says where the logs are. The machine's clock is never set: ferrind
# runs with a preloaded stand-in for settimeofday that writes the call to a file.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
python=/usr/bin/python3

ferrind_bin=$build/src/bin/ferrind/ferrind
holmd_bin=$build/src/bin/holmd/holmd
shim=$build/src/bin/ferrind/ferrind_settime_shim.so
qel_send=$build/tools/qel_send/qel_send
qel_monitor=$build/tools/qel_monitor/qel_monitor
qel_events=$build/tools/qel_events/qel_events
holm_client=$build/tools/holm_client/holm_client
euid_shim=$build/tools/demo/qel_demo_euid_shim.so
for program in "$ferrind_bin" "$holmd_bin" "$shim" "$euid_shim" "$qel_send" "$qel_monitor" "$qel_events" \
               "$holm_client"; do
  [ -e "$program" ] || { echo "demo: $program is missing; build first (tools/demo.sh)" >&2; exit 1; }
done
service() {  # the path of an omniORB service program (omniEvents is in /usr/sbin)
  command -v "$1" 2>/dev/null || { [ -x "/usr/sbin/$1" ] && echo "/usr/sbin/$1"; } || echo "$1"
}

work=$(mktemp -d "${TMPDIR:-/tmp}/qel-demo.XXXXXX")
mkdir -p "$work/names" "$work/events" "$work/holmd" "$work/ferrind-tmp" "$work/received"
started=()   # "pid name", in start order

say() { printf '\n== %s\n' "$*"; }

running() {  # running PID: true while PID runs (a zombie has ended)
  local state
  state=$(sed -n 's/^[0-9]* (.*) \([A-Za-z]\) .*/\1/p' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# how_it_ended CODE: the exit status CODE as wait gave it, and the signal
# that ended the process when there was one.
how_it_ended() {
  local code=$1
  if [ "$code" -le 128 ]; then
    echo "exit status $code"
  else
    echo "exit status $code (ended by SIG$(kill -l "$((code - 128))" 2>/dev/null))"
  fi
}

stop_all() {
  local status=$?
  local i pid name sent code
  say "stopping everything the demo started"
  [ "$interrupted" = 0 ] || echo "(Ctrl-C reached every process the demo started too)"
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do
    pid=${started[$i]%% *}
    name=${started[$i]#* }
    sent=
    if running "$pid"; then
      kill -TERM "$pid" 2>/dev/null && sent=SIGTERM
      for _ in $(seq 100); do running "$pid" || break; sleep 0.05; done
      if running "$pid"; then
        echo "demo: $name (pid $pid) did not end on SIGTERM; killing it" >&2
        kill -KILL "$pid" 2>/dev/null && sent=SIGKILL
      fi
    fi
    code=0
    wait "$pid" 2>/dev/null || code=$?
    if [ -n "$sent" ]; then
      printf 'stopped %-10s (pid %s) with %s: %s\n' "$name" "$pid" "$sent" \
        "$(how_it_ended "$code")"
    else
      printf 'ended   %-10s (pid %s) before the demo stopped it: %s\n' "$name" "$pid" \
        "$(how_it_ended "$code")"
    fi
  done
  echo "logs and data are in $work:"
  echo "  ferrind.log holmd.log (daemon logs), holmd/ (ds.dat: the data file),"
  echo "  events.txt (what the consumer saw), settime.record (clock calls),"
  echo "  omniNames.err omniEvents.trace *.out (service and tool output)"
  [ "$status" = 0 ] || echo "demo: FAILED (status $status); see the logs above" >&2
  exit "$status"
}
interrupted=0
trap stop_all EXIT
trap 'interrupted=1; exit 130' INT
trap 'exit 130' TERM

# start NAME OUTPUT COMMAND...: runs COMMAND in the background, output to OUTPUT.
start() {
  local name=$1 output=$2
  shift 2
  "$@" > "$output" 2>&1 < /dev/null &
  started+=("$! $name")
  last_pid=$!
}

free_port() {  # free_port tcp|udp
  "$python" -c 'import socket, sys
kind = socket.SOCK_DGRAM if sys.argv[1] == "udp" else socket.SOCK_STREAM
s = socket.socket(socket.AF_INET, kind)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])' "$1"
}

# wait_until WHAT PID COMMAND...: polls COMMAND for up to 20 s while PID runs.
wait_until() {
  local what=$1 pid=$2
  shift 2
  for _ in $(seq 400); do
    if "$@"; then return 0; fi
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      echo "demo: $what: the process ended" >&2
      return 1
    fi
    sleep 0.05
  done
  echo "demo: $what: timed out" >&2
  return 1
}
listening() { (exec 3<> "/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
has() { [ -f "$1" ] && grep -qF -- "$2" "$1"; }

start_ms=$(date +%s%3N)
names_port=$(free_port tcp)
events_port=$(free_port tcp)
orb=(-ORBInitRef "NameService=corbaloc::127.0.0.1:$names_port/NameService")
loopback=(-ORBendPoint giop:tcp:127.0.0.1:)

say "naming service (omniNames) on 127.0.0.1:$names_port"
start omniNames "$work/omniNames.out" "$(service omniNames)" -start "$names_port" -always \
  -datadir "$work/names" -errlog "$work/omniNames.err" \
  -ORBendPoint "giop:tcp:127.0.0.1:$names_port"
wait_until "omniNames" "$last_pid" listening "$names_port"

say "event service (omniEvents) on 127.0.0.1:$events_port, channel SystemEventChannel"
start omniEvents "$work/omniEvents.out" "$(service omniEvents)" -f -p "$events_port" \
  -l "$work/events" -t "$work/omniEvents.trace" -ORBendPointPublish giop:tcp:127.0.0.1: "${orb[@]}"
wait_until "omniEvents" "$last_pid" listening "$events_port"
"$(service eventc)" -n SystemEventChannel "${orb[@]}" \
  "corbaloc::127.0.0.1:$events_port/omniEvents" > "$work/eventc.out" 2>&1

say "event consumer (qel_events) on SystemEventChannel"
start qel_events "$work/events.txt" env "$qel_events" "${orb[@]}" "${loopback[@]}" \
  SystemEventChannel
wait_until "qel_events" "$last_pid" has "$work/events.txt" "listening on SystemEventChannel"

say "data store daemon (holmd) in $work/holmd"
cp "$repo/src/bin/holmd/examples/holmd.conf.py" "$work/holmd/holmd.conf.py"
start holmd "$work/holmd.out" env -C "$work/holmd" QEL_FOREGROUND=1 QEL_LOG_FILE="$work/holmd.log" \
  "$holmd_bin" "${orb[@]}" "${loopback[@]}" holmd.conf.py
holmd_pid=$last_pid
wait_until "holmd" "$holmd_pid" has "$work/holmd.log" "info: running"

udp_port=$(free_port udp)
say "receiver (ferrind) listening on UDP 127.0.0.1:$udp_port"
# The monitor target is named after argv[0]: run it as plain "ferrind".
# ferrind raises its effective user id to root around setting the clock; an
# ordinary user gets a stand-in for that too.
preload=$shim
[ "$(id -u)" = 0 ] || preload="$shim:$euid_shim"
start ferrind "$work/ferrind.out" env \
  PATH="$(dirname "$ferrind_bin"):$PATH" PYTHONPATH="$repo/python" \
  QEL_FOREGROUND=1 QEL_LOG_FILE="$work/ferrind.log" \
  LD_PRELOAD="$preload" QEL_SETTIME_RECORD="$work/settime.record" \
  FERRIND_ADDRESS=127.0.0.1 FERRIND_PORT="$udp_port" FERRIND_TMPDIR="$work/ferrind-tmp" \
  ferrind "${orb[@]}" "${loopback[@]}" "$repo/src/bin/ferrind/config/ferrind.conf"
ferrind_pid=$last_pid
wait_until "ferrind" "$ferrind_pid" has "$work/ferrind.log" "info: running"

send() { "$qel_send" "$@" "$udp_port" >> "$work/qel_send.out" 2>&1; }

say "sending message 1: Python that stores two keys and pushes an event"
send --id 1 --cmd '
import time
import _datastore, _ferrind, _MiscCorba
_ferrind.setMsgDesc(receiverId, msgId, "demo forecast")
_datastore.set([("demo.forecast", "rain, then sun", 0),
                ("demo.wind", "12 km/h north-west", int(time.time()) + 3600)])
_datastore.commit()
_MiscCorba.signalEvent("SystemEventChannel", "Demo.Stored", "demo.forecast demo.wind")
'
wait_until "message 1" "$ferrind_pid" has "$work/events.txt" "Demo.Stored"

say "sending message 2: a 300 kB file, datagrams shuffled in windows of 8, every 5th twice"
head -c 300000 /dev/urandom > "$work/forecast.bin"
received=$work/received/forecast.bin
send --id 2 --file "$work/forecast.bin" --name "$received" --reorder 8 --duplicate 5
wait_until "message 2" "$ferrind_pid" has "$work/ferrind.log" "received file $received"

say "sending message 3: a heartbeat one hour ahead of this clock"
heartbeat=$(( $(date +%s) + 3600 ))
send --id 3 --cmd "import _ferrind
_ferrind.setTime($heartbeat, 0)"
wait_until "message 3" "$ferrind_pid" has "$work/events.txt" "Set.Time"

say "the keys, read back from holmd with holm_client"
for key in demo.forecast demo.wind; do
  printf '%s = %s\n' "$key" "$("$holm_client" "${orb[@]}" get "$key")"
done

say "the received file against the sent one"
cmp "$work/forecast.bin" "$received" && echo "$received: identical to the sent file ($(stat -c %s "$received") bytes)"

say "ferrind's counters, read with qel_monitor"
"$qel_monitor" "${orb[@]}" ferrind

say "the clock call the heartbeat made (recorded by the stand-in, the clock untouched)"
read -r seconds micros < "$work/settime.record"
echo "settimeofday($seconds s, $micros us): $(date -u -d "@$seconds" '+%F %T UTC')"

say "the events the consumer saw on SystemEventChannel"
grep -v '^qel_events:' "$work/events.txt"

elapsed_ms=$(( $(date +%s%3N) - start_ms ))
say "the road took $((elapsed_ms / 1000)).$(printf %03d $((elapsed_ms % 1000))) s from the first service start"
