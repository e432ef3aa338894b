#!/usr/bin/env bash
# The receiver against a sound card whose clock is off the system's: a JACK
# dummy server at 48 kHz, -p 64, whose cycles wait W microseconds (64 frames
# take 1333.33 us at 48 kHz: -w 1334 runs the card 500 ppm slow, -w 1333
# 250 ppm fast), and one simulated 240-frame phone paced by the system
# clock, for S seconds. Prints the target and the mean queue of the
# statistics lines over seconds 10 to 20 and over every later minute, and
# how far the later ones are from the first.
#
#   tools/bench-card-clock.sh [build-dir] [seconds] [wait-us]   (defaults: build, 600, 1334)
#
# Runs in a mount and network namespace of its own (needs root): a private
# /dev/shm for JACK and a loopback of its own for the phone's datagrams.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
seconds=${2:-600}
wait_us=${3:-1334}
for p in "$build/TunvoyReceiver" "$build/tunvoy-phone"; do
    [ -x "$p" ] || { echo "bench-card-clock: $p is not built"; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "bench-card-clock: needs root (namespaces)"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tunvoy-card-clock-XXXXXX")
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT

unshare --mount --propagation private --net env WORK="$work" BUILD="$build" SECONDS_RUN="$seconds" \
    WAIT_US="$wait_us" bash -c '
set -eu
mount -t tmpfs -o mode=1777,size=256m card-clock-shm /dev/shm
ip link set lo up
export HOME=$WORK XDG_CONFIG_HOME=$WORK/config JACK_DEFAULT_SERVER=card-clock
# Whatever ends this script (a phone that fails, a signal) ends what it started.
jack= receiver=
cleanup() {
    for p in $receiver $jack; do
        kill "$p" 2>/dev/null || continue
        wait "$p" 2>/dev/null || true
    done
}
trap cleanup EXIT
jackd -n card-clock -t 5000 -d dummy -r 48000 -p 64 -w "$WAIT_US" >"$WORK/jackd.log" 2>&1 &
jack=$!
for _ in $(seq 100); do "$BUILD/tunvoy-phone" --check-jack && break; sleep 0.1; done
"$BUILD/TunvoyReceiver" --headless >"$WORK/receiver.log" 2>&1 &
receiver=$!
for _ in $(seq 100); do grep -q "listening" "$WORK/receiver.log" && break; sleep 0.1; done
"$BUILD/tunvoy-phone" --frames 240 --seconds "$SECONDS_RUN" --quiet >"$WORK/phone.log" 2>&1
sleep 1
'

python3 - "$work/receiver.log" "$wait_us" <<'PY'
import re, sys
path, wait_us = sys.argv[1], float(sys.argv[2])
line = re.compile(r"^\[0\] pkts/s (\d+) .*queued (\d+\.\d) ms  target (\d+\.\d) ms.*underruns (\d+)")
rows = []
for l in open(path, encoding="utf-8", errors="replace"):
    m = line.match(l)
    if m:
        rows.append((int(m[1]), float(m[2]), float(m[3]), int(m[4])))
while rows and rows[-1][0] < 190:  # the phone's last second
    rows.pop()
ppm = (64 / wait_us * 1e6 / 48000 - 1) * 1e6
print(f"card {ppm:+.0f} ppm against the system clock (-p 64 -w {wait_us:.0f}), {len(rows)} s of statistics")
if len(rows) < 20:
    sys.exit("too few statistics lines")
def mean(part, k):
    return sum(r[k] for r in part) / len(part)
first = rows[10:20]
q0, t0 = mean(first, 1), mean(first, 2)
print(f"seconds  10-20: queue {q0:6.2f} ms  target {t0:6.2f} ms")
worst_q = worst_t = 0.0
for start in range(60, len(rows), 60):
    part = rows[start:start + 60]
    if len(part) < 30:
        break
    q, t = mean(part, 1), mean(part, 2)
    worst_q, worst_t = max(worst_q, abs(q - q0)), max(worst_t, abs(t - t0))
    print(f"seconds {start:3d}-{start + len(part):3d}: queue {q:6.2f} ms  target {t:6.2f} ms  "
          f"underruns {sum(r[3] for r in part)}")
print(f"largest change against seconds 10-20: queue {worst_q:.2f} ms, target {worst_t:.2f} ms; "
      f"underruns after the first 10 s: {sum(r[3] for r in rows[10:])}")
PY
