#!/usr/bin/env bash
# Measures the offline mode on a long recording: generates a raw 32-bit float
# mono 48 kHz take (voice-like phrases with pauses and a noise floor), runs
# "TunvoyReceiver --process" over it under /usr/bin/time -v and prints the
# wall-clock seconds, the speed against real time and the peak resident set.
#
#   tools/bench-offline.sh [build-dir] [minutes]    (defaults: build, 10)
#
# Needs python3 and /usr/bin/time (Debian package "time").
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
minutes=${2:-10}
program=$build/TunvoyReceiver
[ -x "$program" ] || { echo "bench-offline: $program is not built"; exit 1; }
[ -x /usr/bin/time ] || { echo "bench-offline: /usr/bin/time is missing (apt-get install time)"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tunvoy-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
take=$work/take.f32

# Ten different seconds of sound, strung together in a seeded random order:
# quick to make, and the chain sees gate openings, closings and loud peaks.
python3 - "$take" "$minutes" <<'PY'
import math, random, struct, sys
path, minutes = sys.argv[1], float(sys.argv[2])
rate = 48000
random.seed(1)
seconds = []
for k in range(10):
    f0 = random.uniform(110.0, 330.0)
    loud = random.uniform(0.05, 0.9)
    start, end = random.uniform(0.0, 0.3), random.uniform(0.6, 1.0)
    phase = 0.0
    s = []
    for i in range(rate):
        t = i / rate
        noise = random.gauss(0.0, 0.002)
        if start <= t < end:
            phase += 2 * math.pi * f0 * (1 + 0.01 * math.sin(2 * math.pi * 5 * t)) / rate
            env = min(1.0, (t - start) * 50, (end - t) * 50)
            v = sum(math.sin(h * phase) / h for h in range(1, 6))
            s.append(loud * env * 0.5 * v + noise)
        else:
            s.append(noise)
    seconds.append(struct.pack("<%df" % rate, *s))
with open(path, "wb") as f:
    for _ in range(int(minutes * 60)):
        f.write(seconds[random.randrange(10)])
PY

bytes=$(stat -c %s "$take")
samples=$((bytes / 4))
/usr/bin/time -v -o "$work/time.txt" "$program" --process "$take" "$work/take.wav" >"$work/out.txt"
cat "$work/out.txt"

wall=$(sed -n 's/^.*Elapsed (wall clock) time.*: //p' "$work/time.txt")
seconds=$(echo "$wall" | awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
rss_kb=$(sed -n 's/^.*Maximum resident set size (kbytes): //p' "$work/time.txt")
user=$(sed -n 's/^.*User time (seconds): //p' "$work/time.txt")
sys=$(sed -n 's/^.*System time (seconds): //p' "$work/time.txt")
awk -v b="$bytes" -v n="$samples" -v s="$seconds" -v u="$user" -v y="$sys" -v r="$rss_kb" \
    -v rate=48000 'BEGIN {
    audio = n / rate
    printf "input:      %d samples (%.1f s of audio), %.1f MB\n", n, audio, b / 1e6
    printf "wall clock: %.2f s (user %.2f s, system %.2f s)\n", s, u, y
    if (s > 0) printf "speed:      %.0f x real time\n", audio / s
    else printf "speed:      more than %.0f x real time (below the timer resolution)\n", audio / 0.01
    printf "peak RSS:   %.1f MB = %.2f x the input\n", r * 1024 / 1e6, r * 1024 / b
}'
