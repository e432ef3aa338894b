#!/usr/bin/env bash
# Runs the receiver from the build tree with the given arguments. The
# receiver plays through JACK; when no JACK server is running, a silent dummy
# server is started in the background first, so that the receiver (and the
# phone simulator's loopback mode) can run on a machine without a sound card.
# That server, and only that one, is stopped again when the receiver ends:
# normally, with an error, or by Ctrl-C. A server that was already running
# is left alone.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build"

if "$build/tunvoy-phone" --check-jack; then
  exec "$build/TunvoyReceiver" "$@"
fi

jack_pid=

# Whether process $1 still runs (a child that has ended but not been waited
# for is a zombie: it counts as ended).
running() {
  local state
  state=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# Stops the dummy server by its PID: SIGTERM, then SIGKILL if it is still
# there after 5 seconds.
stop_jack() {
  [ -n "$jack_pid" ] || return 0
  local pid=$jack_pid
  jack_pid=
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    running "$pid" || break
    sleep 0.05
  done
  running "$pid" && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
  echo "run-receiver: stopped the silent dummy JACK server it had started (pid $pid)"
}

# The dummy server, started in the background, ignores the terminal's Ctrl-C;
# the receiver (in the foreground) and this script get it. The script's traps
# run once the receiver has ended.
jackd --no-realtime -d dummy -r 48000 -p 64 >/dev/null 2>&1 &
jack_pid=$!
trap 'stop_jack; exit 130' INT
trap 'stop_jack; exit 143' TERM
trap 'stop_jack; exit 129' HUP
echo "run-receiver: no JACK server was running; started a silent dummy server (jackd -d dummy, 48 kHz, 64 frames, pid $jack_pid)"
for _ in $(seq 1 100); do
  "$build/tunvoy-phone" --check-jack && break
  if ! running "$jack_pid"; then
    wait "$jack_pid" 2>/dev/null || true
    jack_pid=
    echo "run-receiver: the dummy JACK server did not start"
    exit 1
  fi
  sleep 0.05
done

status=0
"$build/TunvoyReceiver" "$@" || status=$?
stop_jack
exit "$status"
