#!/usr/bin/env bash
# The receiver behind a jittered link: a phone in one network namespace
# streams for S seconds to the receiver in another, through vde2's hub
# switches and wirefilter, which delay every packet by DELAY+JITTER ms
# (wirefilter's -d; the link stays in order, since wirefilter keeps a FIFO).
# The receiver plays to a JACK dummy server (-p 64). The phone is a loopback
# phone on the same server: it streams what bench/LinkDelayProbe plays (the
# phone simulator's voice-like phrase), and the probe records the receiver's
# out_L (the singer dry: no reverb, gate, low cut, auto-level, gain or
# feedback notches). Prints the end-to-end
# delay at out_L by cross-correlation with what the phone sent (median and
# 10th/90th percentiles over half-second windows from second 20 on) and the
# 64-sample blocks of out_L that do not match the phrase at that delay (a
# concealed packet counts as lost); then the medians of the queue and the
# target from the statistics lines, the 90th percentile of the queue, and
# the receiver's own counts: gap samples, late packets and underruns.
#
#   tools/bench-jittered-link.sh [build-dir] [frames] [seconds] [delay+jitter]
#                                 (defaults: build, 64, 180, 2+2;
#                                 none: the clean loopback, no link)
#
# RECEIVER_ARGS adds options to the receiver's command line, say
# RECEIVER_ARGS="--jitter 5" for a fixed target to compare with.
# BURST=AT:SECONDS:DELAY+JITTER changes the link's delay for SECONDS from
# second AT of the stream on (wirefilter's console), say BURST=60:2:20+20
# for an isolated burst of jitter, and prints the target's steady value
# before it, how long after the burst the target took to come back within
# 1 ms of it, and the underruns on the way down.
#
# Needs root (namespaces, tap devices) and the Debian packages vde-switch and
# vde-wirefilter (tools/setup.sh test installs them). Everything runs in a
# mount namespace of its own, with a private /dev/shm for JACK and private
# network namespaces, and is torn down at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
frames=${2:-64}
seconds=${3:-180}
delay=${4:-2+2}
for p in "$build/TunvoyReceiver" "$build/tunvoy-phone" "$build/bench/LinkDelayProbe" /usr/bin/vde_switch \
    /usr/bin/wirefilter; do
    [ -x "$p" ] || { echo "bench-jittered-link: $p is missing"; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "bench-jittered-link: needs root"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tunvoy-link-XXXXXX")
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
# The singer dry, so that out_L is the voice as the phone sent it.
mkdir -p "$work/config/tunvoy"
python3 - "$work/config/tunvoy/org.tunvoy.receiver.settings.sqlite3" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY NOT NULL, value)")
for word in ("reverb", "gateOn", "lowCut", "level", "volume", "stopHowl"):
    db.execute("INSERT OR REPLACE INTO settings VALUES(?, 0.0)", ("dev.c0." + word,))
db.commit()
PY

unshare --mount --propagation private env WORK="$work" BUILD="$build" FRAMES="$frames" \
    SECONDS_RUN="$seconds" DELAY="$delay" RECEIVER_ARGS="${RECEIVER_ARGS:-}" BURST="${BURST:-}" PROBE_DUMP="${PROBE_DUMP:-}" bash -c '
set -eu
mount -t tmpfs -o mode=1777,size=256m link-shm /dev/shm
mount -t tmpfs tunvoy-netns /run/netns 2>/dev/null || { mkdir -p /run/netns; mount -t tmpfs tunvoy-netns /run/netns; }
lab=tlab$$ rx=trx$$ ph=tph$$
cleanup() {
    for p in ${pids:-}; do kill "$p" 2>/dev/null || true; done
    for p in ${pids:-}; do wait "$p" 2>/dev/null || true; done
    ip netns del "$rx" 2>/dev/null || true
    ip netns del "$ph" 2>/dev/null || true
    ip netns del "$lab" 2>/dev/null || true
}
trap cleanup EXIT
pids=
ip netns add "$lab"; ip netns add "$rx"; ip netns add "$ph"
ns() { ip netns exec "$@"; }
# receiver - veth - [lab: bridge with tap a - vde hub a - wirefilter - vde hub b - tap b with bridge] - veth - phone
ip link add rxe netns "$rx" type veth peer name labr netns "$lab"
ip link add phe netns "$ph" type veth peer name labp netns "$lab"
ns "$lab" ip tuntap add dev tapa mode tap
ns "$lab" ip tuntap add dev tapb mode tap
ns "$lab" ip link add br-r type bridge
ns "$lab" ip link add br-p type bridge
ns "$lab" ip link set labr master br-r; ns "$lab" ip link set tapa master br-r
ns "$lab" ip link set labp master br-p; ns "$lab" ip link set tapb master br-p
for d in lo labr labp tapa tapb br-r br-p; do ns "$lab" ip link set "$d" up; done
ns "$rx" ip addr add 10.77.0.1/24 dev rxe; ns "$rx" ip link set rxe up; ns "$rx" ip link set lo up
ns "$ph" ip addr add 10.77.0.2/24 dev phe; ns "$ph" ip link set phe up; ns "$ph" ip link set lo up
for side in a b; do
    ns "$lab" vde_switch --daemon --hub --tap "tap$side" --sock "$WORK/vde$side" \
        --pidfile "$WORK/vde$side.pid" </dev/null >"$WORK/vde$side.log" 2>&1
done
sleep 0.5
# wirefilter ends when its standard input does: it reads a pipe that stays open.
mkfifo "$WORK/wf.in"
sleep infinity >"$WORK/wf.in" &
pids="$!"
ip netns exec "$lab" wirefilter -v "$WORK/vdea:$WORK/vdeb" -d "${DELAY/none/0}" <"$WORK/wf.in" >"$WORK/wirefilter.log" 2>&1 &
pids="$pids $! $(cat "$WORK/vdea.pid") $(cat "$WORK/vdeb.pid")"
sleep 0.5

export HOME=$WORK XDG_CONFIG_HOME=$WORK/config JACK_DEFAULT_SERVER=tunvoy-link
# Started with ip netns exec itself rather than through ns, so that $! is
# the program (ns in the background is a subshell whose end leaves it
# running).
ip netns exec "$rx" jackd -n tunvoy-link -t 5000 -d dummy -r 48000 -p 64 >"$WORK/jackd.log" 2>&1 &
pids="$pids $!"
for _ in $(seq 100); do "$BUILD/tunvoy-phone" --check-jack && break; sleep 0.1; done
"$BUILD/bench/LinkDelayProbe" 20 "$((SECONDS_RUN - 22))" $PROBE_DUMP >"$WORK/probe.log" 2>&1 &
probe=$!
for _ in $(seq 100); do jack_lsp 2>/dev/null | grep -q "tunvoy-probe:voice" && break; sleep 0.1; done
ip netns exec "$rx" "$BUILD/TunvoyReceiver" --headless $RECEIVER_ARGS >"$WORK/receiver.log" 2>&1 &
pids="$pids $!"
for _ in $(seq 300); do grep -q "listening" "$WORK/receiver.log" && break; sleep 0.1; done
if [ -n "$BURST" ]; then
    IFS=: read -r at span bdelay <<<"$BURST"
    ( sleep "$at"; echo "delay $bdelay" >"$WORK/wf.in"; sleep "$span"; echo "delay $DELAY" >"$WORK/wf.in" ) &
    pids="$pids $!"
fi
# "none" for a link: the phone beside the receiver, on its loopback.
phns=$ph host=10.77.0.1
[ "$DELAY" != none ] || phns=$rx host=127.0.0.1
ns "$phns" "$BUILD/tunvoy-phone" --host "$host" --id c0 --frames "$FRAMES" --seconds "$SECONDS_RUN" \
    --loopback tunvoy-probe:voice --quiet >"$WORK/phone.log" 2>&1
sleep 1.5
tail -1 "$WORK/phone.log"
wait "$probe" || true
cat "$WORK/probe.log"
'

python3 - "$work/receiver.log" "$frames" "$delay" "${BURST:-}" <<'PY'
import re, statistics, sys
path, frames, delay, burst = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
line = re.compile(r"^\[0\] pkts/s (\d+) .*queued (\d+\.\d) ms  target (\d+\.\d) ms  gaps (\d+) smp  late (\d+)  underruns (\d+)")
rows = []
for l in open(path, encoding="utf-8", errors="replace"):
    m = line.match(l)
    if m:
        rows.append(tuple(float(m[i]) for i in range(1, 7)))
full = 48000 / frames * 0.95
while rows and rows[-1][0] < full:  # the phone's last second
    rows.pop()
while rows and rows[0][0] == 0:  # before the phone
    rows.pop(0)
if burst:
    at, span = (int(v) for v in burst.split(":")[:2])
    steady = statistics.median(r[2] for r in rows[max(at - 20, 2):at])
    back = next((i for i in range(at + span, len(rows)) if rows[i][2] <= steady + 1.0), None)
    down = sum(r[5] for r in rows[at + span:(back if back is not None else len(rows)) + 1])
    during = sum(r[5] for r in rows[at:at + span])
    peak = max(r[2] for r in rows[at:at + span + 5])
    print(f"burst of {burst.split(':')[2]} ms for {span} s at {at} s: steady target {steady:.1f} ms, peak {peak:.1f} ms, "
          + (f"back within 1 ms {back - at - span} s after the burst" if back is not None else "never back")
          + f"; underruns during it {during:.0f}, on the way down {down:.0f}")
rows = rows[2:]  # the start
if not rows:
    sys.exit("no statistics lines")
q = sorted(r[1] for r in rows)
t = [r[2] for r in rows]
gaps = sum(r[3] for r in rows)
late = sum(r[4] for r in rows)
under = sum(r[5] for r in rows)
print(f"{frames}-frame packets over a -d {delay} link, {len(rows)} s: queue median {statistics.median(q):.1f} ms, "
      f"90th percentile {q[int(0.9 * (len(q) - 1))]:.1f} ms; target median {statistics.median(t):.1f} ms; "
      f"gaps {gaps:.0f} smp ({gaps / 48:.0f} ms), late {late:.0f}, underruns {under:.0f}")
PY
