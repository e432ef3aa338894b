#!/usr/bin/env bash
# How many ends of the receiver a JACK server survives: runs the end-to-end
# test JackEndTest (the receiver stopped by SIGTERM or SIGINT at the binding
# line, at random moments of the start-up and of a binding, and a fresh
# client opened on the server after each end) with R rounds, once per seed,
# each on a fresh jackd dummy server in a /dev/shm of its own. Prints, per
# seed, the round after which the server took no more clients, or that all
# rounds passed, and the total.
#
#   tools/bench-jack-end.sh [build-dir] [rounds] [seeds]   (defaults: build, 200, 5)
#
# RECEIVER=path tries another build of the receiver (for the figure before a
# change, say). Needs root (the test's network namespace and the private
# /dev/shm).
set -uo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
rounds=${2:-200}
seeds=${3:-5}
test=$build/tests/e2e_JackEndTest
[ -x "$test" ] || { echo "bench-jack-end: $test is not built"; exit 1; }

fine=0
locked=0
for seed in $(seq 1 "$seeds"); do
    out=$(TUNVOY_JACK_END_ROUNDS=$rounds TUNVOY_JACK_END_SEED=$seed TUNVOY_JACK_END_SECONDS=86400 \
        TUNVOY_JACK_END_RECEIVER=${RECEIVER:-} \
        "$here/tests/support/private-shm" "$test" 2>&1)
    if echo "$out" | grep -q '^\[  PASSED  \] 1 test'; then
        echo "seed $seed: all $rounds rounds fine"
        fine=$((fine + rounds))
    elif after=$(echo "$out" | grep -o 'took no client after round [0-9]*' | grep -o '[0-9]*$'); then
        echo "seed $seed: the server locked after round $((after + 1)) ($(echo "$out" |
            grep -o 'round [0-9]*, [a-z -]*, SIG[A-Z]*' | tail -1))"
        fine=$((fine + after))
        locked=$((locked + 1))
    else
        echo "seed $seed: the test failed otherwise:"
        echo "$out" | tail -20
        exit 1
    fi
done
echo "total: $locked of $seeds servers locked; $fine ends the servers survived"
