#!/usr/bin/env bash
# Runs the receiver from the build tree with the given arguments. The
# receiver plays through JACK; when no JACK server is running, a silent dummy
# server is started in the background first, so that the receiver (and the
# phone simulator's loopback mode) can run on a machine without a sound card.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build"

if ! "$build/tunvoy-phone" --check-jack; then
  jackd --no-realtime -d dummy -r 48000 -p 64 >/dev/null 2>&1 &
  jack_pid=$!
  echo "run-receiver: no JACK server was running; started a silent dummy server (jackd -d dummy, 48 kHz, 64 frames, pid $jack_pid)"
  for _ in $(seq 1 100); do
    "$build/tunvoy-phone" --check-jack && break
    kill -0 "$jack_pid" 2>/dev/null || { echo "run-receiver: the dummy JACK server did not start"; exit 1; }
    sleep 0.05
  done
fi

exec "$build/TunvoyReceiver" "$@"
