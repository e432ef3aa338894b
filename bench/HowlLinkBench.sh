#!/usr/bin/env bash
# False notches through the real receiver: six simulated phones, each looping
# one of the part's sung takes (bench/HowlFalsePositiveBench --write-takes:
# the takes from outside the project, each started where BM_SixSingersLooping
# starts it), stream over a Wi-Fi-like link (the simulator's own faults:
# each packet delayed by a random 0..JITTER ms, LOSS of them dropped,
# REORDER of them sent after the next one) to the receiver on a JACK dummy
# server (64 frames) for MINUTES, with "Stop feedback howl" saved on for the
# six phones, no room at all. Every "feedback at F Hz notched" line is a
# false notch. Prints, per part, the notches, per singer and minute, and
# each notch (singer, take, seconds into the run, frequency).
#
#   bench/HowlLinkBench.sh [build-dir] [minutes] [parts]
#                          (defaults: build, 10, "tuned measured")
#
# JITTER, LOSS and REORDER (defaults 4, 0.01, 0.01) set the link. The parts
# run side by side, each in a network and mount namespace of its own
# (loopback only, a private /dev/shm for its JACK server), torn down at the
# end. Needs root (the namespaces).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
minutes=${2:-10}
parts=${3:-tuned measured}
jitter=${JITTER:-4} loss=${LOSS:-0.01} reorder=${REORDER:-0.01}
for p in "$build/TunvoyReceiver" "$build/tunvoy-phone" "$build/bench/HowlFalsePositiveBench"; do
    [ -x "$p" ] || { echo "HowlLinkBench: $p is missing"; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "HowlLinkBench: needs root"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tunvoy-howl-XXXXXX")
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
# The programs as they are now: a rebuild during the run changes nothing.
mkdir -p "$work/bin"
cp "$build/TunvoyReceiver" "$build/tunvoy-phone" "$work/bin/"
"$build/bench/HowlFalsePositiveBench" --write-takes "$work" >"$work/takes.txt"

run_part() {
    local part=$1 dir=$work/$1
    mkdir -p "$dir/config/tunvoy"
    python3 - "$dir/config/tunvoy/org.tunvoy.receiver.settings.sqlite3" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY NOT NULL, value)")
for k in range(1, 7):
    db.execute("INSERT OR REPLACE INTO settings VALUES(?, 1.0)", (f"dev.f{k}.stopHowl",))
db.commit()
PY
    unshare --mount --net --propagation private env WORK="$work" DIR="$dir" PART="$part" \
        SECONDS_RUN="$((minutes * 60))" JITTER="$jitter" LOSS="$loss" REORDER="$reorder" bash -c '
set -eu
mount -t tmpfs -o mode=1777,size=256m howl-shm /dev/shm
ip link set lo up
pids=
cleanup() { for p in $pids; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
export HOME=$DIR XDG_CONFIG_HOME=$DIR/config JACK_DEFAULT_SERVER=tunvoy-howl
jackd -n tunvoy-howl -t 5000 -d dummy -r 48000 -p 64 >"$DIR/jackd.log" 2>&1 &
pids="$!"
for _ in $(seq 100); do "$WORK/bin/tunvoy-phone" --check-jack && break; sleep 0.1; done
"$WORK/bin/TunvoyReceiver" --headless >"$DIR/receiver.log" 2>&1 &
receiver=$!
pids="$pids $receiver"
for _ in $(seq 300); do grep -q "listening" "$DIR/receiver.log" && break; sleep 0.1; done
phones=
for k in 1 2 3 4 5 6; do
    "$WORK/bin/tunvoy-phone" --id "f$k" --file "$WORK/$PART-$k.f32" --loop \
        --jitter "$JITTER" --loss "$LOSS" --reorder "$REORDER" --seconds "$SECONDS_RUN" \
        --quiet >"$DIR/phone$k.log" 2>&1 &
    phones="$phones $!"
    pids="$pids $!"
done
for p in $phones; do wait "$p" || true; done
sleep 1
kill "$receiver" 2>/dev/null || true
wait "$receiver" 2>/dev/null || true
'
}

for part in $parts; do
    run_part "$part" &
done
wait

python3 - "$work" "$minutes" "$jitter" "$loss" "$reorder" "$parts" <<'PY'
import re, sys
work, minutes, jitter, loss, reorder, parts = sys.argv[1:]
minutes = float(minutes)
takes = {}
for l in open(f"{work}/takes.txt"):
    path, name = l.split()
    takes[path.rsplit("/", 1)[1]] = name
for part in parts.split():
    log = open(f"{work}/{part}/receiver.log", encoding="utf-8", errors="replace").read().splitlines()
    slot_take, start, notches = {}, None, []
    stats = re.compile(r"^\[(\d)\] pkts/s")
    second = 0
    for l in log:
        m = re.match(r"^phone f(\d) \u2192 slot (\d+) ", l)
        if m:
            slot_take[int(m[2])] = takes[f"{part}-{m[1]}.f32"]
        if stats.match(l) and l.startswith("[0]"):
            second += 1
        m = re.match(r"^singer (\d+): feedback at (\d+) Hz notched$", l)
        if m:
            notches.append((int(m[1]), int(m[2]), second))
    print(f"{part}: six phones looping for {minutes:g} min over a link of {jitter} ms jitter, "
          f"{float(loss) * 100:g} % loss, {float(reorder) * 100:g} % reordering: "
          f"{len(notches)} notches ({len(notches) / 6 / minutes:.2f} per singer-min; "
          f"{len(slot_take)} phones bound)")
    for singer, hz, s in notches:
        print(f"  singer {singer} ({slot_take.get(singer, '?')}) about {s} s in: {hz} Hz")
PY
