#!/usr/bin/env bash
# Runs tools/setup.sh against stand-in apt-get, dpkg-query, sudo, id, cmake,
# ctest, nproc, locale and localedef commands and checks, line by line, every
# command it would run: as root and as a user with sudo, with every package
# missing, some missing or none, and as a user without sudo. Its run mode
# runs against a stand-in receiver and JACK server: the dummy server that it
# starts is stopped when the receiver ends, one that was running is not.
#
#   tests/packaging/SetupScriptTest.sh SOURCE_DIR
set -uo pipefail
source_dir=$(cd "${1:?usage: SetupScriptTest.sh SOURCE_DIR}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A copy of the script in a tree of its own, so that its build steps (run
# by the stand-in cmake) touch nothing real.
mkdir -p "$work/tree/tools"
cp "$source_dir/tools/setup.sh" "$source_dir/tools/run-receiver.sh" "$work/tree/tools/"

# The real tools the script may use; nothing else from the system, so that
# a real sudo or apt-get can never be reached.
mkdir "$work/real"
for tool in bash env grep dirname cat mkdir cut seq sleep rm touch; do
  ln -s "$(command -v "$tool")" "$work/real/$tool"
done

# The stand-ins. Each writes one line per call to $log: its name, the value
# of DEBIAN_FRONTEND where that matters, and its arguments.
mkdir "$work/stub"
stub() { printf '#!/bin/bash\n%s\n' "$2" >"$work/stub/$1"; chmod +x "$work/stub/$1"; }
stub dpkg-query 'pkg=${!#}
echo "$pkg" >>"$STUB_QUERIES"
[ "$STUB_INSTALLED" = all ] || [[ " $STUB_INSTALLED " == *" $pkg "* ]] && ! [[ " $STUB_MISSING " == *" $pkg "* ]] ||
  { echo "dpkg-query: no packages found matching $pkg" >&2; exit 1; }
printf "install ok installed"'
stub apt-get 'echo "apt-get [DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-}] $*" >>"$STUB_LOG"'
stub sudo 'echo "sudo $*" >>"$STUB_LOG"; exec "$@"'
stub id '[ "$1" = -u ] && echo "$STUB_UID"'
stub cmake 'echo "cmake $*" >>"$STUB_LOG"; [ "${3:-}" = -B ] && mkdir -p "$4"
[ "$1" = --preset ] && mkdir -p "build-$2"; true'
stub ctest 'echo "ctest $*" >>"$STUB_LOG"'
stub nproc 'echo 2'
stub locale 'echo C; echo POSIX; [ -n "$STUB_LOCALE" ] && echo "$STUB_LOCALE"; true'
stub localedef 'echo "localedef $*" >>"$STUB_LOG"'

# For the run mode: a JACK server that runs until SIGTERM (jackd, as the
# script starts it, with its pid in $STUB_JACK_PID while it is up), the check
# that one answers, and a receiver that logs its arguments, says that it
# runs, and then ends with $STUB_RECEIVER_STATUS, or waits to be interrupted
# when that is "wait".
stub jackd 'echo "jackd $*" >>"$STUB_LOG"; echo $$ >"$STUB_JACK_PID"
trap "echo jackd got SIGTERM >>\"\$STUB_LOG\"; rm -f \"\$STUB_JACK_PID\"; exit 0" TERM
while :; do sleep 0.05; done'
run_stubs() {
  mkdir -p "$work/tree/build"
  printf '#!/bin/bash\n%s\n' '[ "$1" = --check-jack ] && [ -e "$STUB_JACK_PID" ]' \
    >"$work/tree/build/tunvoy-phone"
  printf '#!/bin/bash\n%s\n' 'echo "TunvoyReceiver${*:+ $*}" >>"$STUB_LOG"; echo $$ >"$STUB_RECEIVER_PID"
[ "$STUB_RECEIVER_STATUS" = wait ] || exit "$STUB_RECEIVER_STATUS"
while :; do sleep 0.05; done' >"$work/tree/build/TunvoyReceiver"
  chmod +x "$work/tree/build/tunvoy-phone" "$work/tree/build/TunvoyReceiver"
}

# run NAME UID INSTALLED MISSING LOCALE HAS_SUDO MODE: runs the script and
# leaves its output in $work/NAME.out, its commands in $work/NAME.log and its
# status in $status.
run() {
  local name=$1 uid=$2 installed=$3 missing=$4 locale=$5 has_sudo=$6 mode=$7
  local path="$work/stub:$work/real"
  if [ "$has_sudo" = no ]; then
    mkdir -p "$work/nosudo"
    cp "$work/stub"/* "$work/nosudo/"
    rm "$work/nosudo/sudo"
    path="$work/nosudo:$work/real"
  fi
  : >"$work/$name.log"
  : >"$work/$name.queries"
  rm -rf "$work/tree/build" "$work/tree/build-"*
  [ "$mode" = run ] && run_stubs
  ${SETSID:-} env -i PATH="$path" HOME="$work" STUB_LOG="$work/$name.log" STUB_QUERIES="$work/$name.queries" STUB_UID="$uid" \
    STUB_INSTALLED="$installed" STUB_MISSING="$missing" STUB_LOCALE="$locale" \
    STUB_JACK_PID="$work/jack.pid" STUB_RECEIVER_PID="$work/receiver.pid" \
    STUB_RECEIVER_STATUS="${STUB_RECEIVER_STATUS:-0}" \
    bash "$work/tree/tools/setup.sh" "$mode" "${@:8}" >"$work/$name.out" 2>"$work/$name.err" </dev/null
  status=$?
}

expect() { # NAME STATUS EXPECTED-LOG
  local name=$1 want_status=$2 want=$3
  if [ "$status" != "$want_status" ] || [ "$(cat "$work/$name.log")" != "$want" ]; then
    failures=$((failures + 1))
    echo "FAIL: $name: status $status (want $want_status); commands:"
    sed 's/^/    /' "$work/$name.log"
    echo "  want:"
    printf '%s\n' "$want" | sed 's/^/    /'
    echo "  output:"
    sed 's/^/    /' "$work/$name.out" "$work/$name.err"
  else
    echo "ok: $name"
  fi
}

build="cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j 2"
update='apt-get [DEBIAN_FRONTEND=noninteractive] update -qq'
install='apt-get [DEBIAN_FRONTEND=noninteractive] install -y -qq --no-install-recommends'
sudo_update='sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq'
sudo_install='sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends'

# Every package present: nothing is installed, no sudo, straight to the build.
run root-all 0 all "" de_DE.utf8 yes build
expect root-all 0 "$build"
run user-all 1000 all "" de_DE.utf8 no build
expect user-all 0 "$build"

# Some missing: exactly those are installed, in the script's order, as root
# directly and as a user through sudo.
run root-some 0 all "jackd2 cmake" de_DE.utf8 yes build
expect root-some 0 "$update
$install cmake jackd2
$build"
run user-some 1000 all "jackd2 cmake" de_DE.utf8 yes build
expect user-some 0 "$sudo_update
$update
$sudo_install cmake jackd2
$install cmake jackd2
$build"

# Nothing installed (a fresh machine): one install of every package asked for.
run root-none 0 "" "" "" yes build
all_build=$(tr '\n' ' ' <"$work/root-none.queries")
all_build=${all_build% }
expect root-none 0 "$update
$install $all_build
$build"
case " $all_build " in *" cmake "*" qt6-base-dev "*) ;; *) failures=$((failures + 1)); echo "FAIL: root-none asked for: $all_build" ;; esac

# The test mode on a fresh machine as a user with sudo: the build packages and
# the test packages, the missing locale made through sudo, and
# every build with its test run.
run user-none-test 1000 "" "" "" yes test
all_test=$(tr '\n' ' ' <"$work/user-none-test.queries")
all_test=${all_test% }
case "$all_test " in
  "$all_build "*" xvfb "*" lintian "*) ;;
  *) failures=$((failures + 1)); echo "FAIL: the test mode asked for: $all_test" ;;
esac
got_build=$(grep -c '^cmake --build' "$work/user-none-test.log")
got_ctest=$(grep -c '^ctest ' "$work/user-none-test.log")
head -5 "$work/user-none-test.log" >"$work/user-none-test.head"
want_head="$sudo_update
$update
$sudo_install $all_test
$install $all_test
sudo localedef -i de_DE -f UTF-8 de_DE.UTF-8"
if [ "$status" != 0 ] || [ "$(cat "$work/user-none-test.head")" != "$want_head" ] ||
  [ "$(grep -c '^localedef -i de_DE -f UTF-8 de_DE.UTF-8$' "$work/user-none-test.log")" != 1 ] ||
  [ "$got_build" -lt 3 ] || [ "$got_ctest" -lt 3 ]; then
  failures=$((failures + 1))
  echo "FAIL: user-none-test: status $status, $got_build builds, $got_ctest test runs; commands:"
  sed 's/^/    /' "$work/user-none-test.log"
else
  echo "ok: user-none-test"
fi

# A user without sudo and a missing package: one line saying why, status 1,
# and no attempt to install or build.
run user-nosudo 1000 all "cmake" de_DE.utf8 no build
expect user-nosudo 1 ""
grep -qx 'setup: not root and no sudo: cannot run env DEBIAN_FRONTEND=noninteractive apt-get update -qq' "$work/user-nosudo.out" ||
  { failures=$((failures + 1)); echo "FAIL: user-nosudo printed:"; cat "$work/user-nosudo.out"; }

# The run mode. jackd stands for the dummy server; its pid file exists while
# it runs. The script's lines: started, and stopped with the same pid.
started_line='run-receiver: no JACK server was running; started a silent dummy server (jackd -d dummy, 48 kHz, 64 frames, pid '
stopped_line='run-receiver: stopped the silent dummy JACK server it had started (pid '
jack_run="jackd --no-realtime -d dummy -r 48000 -p 64"
check_run() { # NAME STATUS LOG: the dummy server started, the receiver ran, the server stopped
  local name=$1 want_status=$2 want=$3 pid
  pid=$(grep -F "$started_line" "$work/$name.out" | sed 's/.*pid \([0-9]*\))$/\1/')
  if [ "$status" != "$want_status" ] || [ "$(cat "$work/$name.log")" != "$want" ] || [ -z "$pid" ] ||
    [ "$(grep -cxF "$stopped_line$pid)" "$work/$name.out")" != 1 ] || [ -e "$work/jack.pid" ] ||
    kill -0 "$pid" 2>/dev/null; then
    failures=$((failures + 1))
    echo "FAIL: $name: status $status (want $want_status); commands:"
    sed 's/^/    /' "$work/$name.log"
    echo "  want:"
    printf '%s\n' "$want" | sed 's/^/    /'
    echo "  output:"
    sed 's/^/    /' "$work/$name.out" "$work/$name.err"
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  else
    echo "ok: $name"
  fi
  rm -f "$work/jack.pid" "$work/receiver.pid"
}

# The receiver ends by itself, well or with an error: the status is its own.
run run-ends 0 all "" de_DE.utf8 yes run --headless --gain 3
check_run run-ends 0 "$build
$jack_run
TunvoyReceiver --headless --gain 3
jackd got SIGTERM"
STUB_RECEIVER_STATUS=1 run run-fails 0 all "" de_DE.utf8 yes run
check_run run-fails 1 "$build
$jack_run
TunvoyReceiver
jackd got SIGTERM"

# Ctrl-C: the terminal interrupts the whole foreground process group (a
# session of its own here), the receiver and the script; the background
# server does not take it from the terminal, the script stops it.
(
  for _ in $(seq 1 400); do [ -s "$work/receiver.pid" ] && break; sleep 0.05; done
  group=$(cut -d' ' -f5 "/proc/$(cat "$work/receiver.pid")/stat")
  kill -INT -- "-$group"
) &
interrupter=$!
STUB_RECEIVER_STATUS=wait SETSID=setsid run run-interrupted 0 all "" de_DE.utf8 yes run
wait "$interrupter"
check_run run-interrupted 130 "$build
$jack_run
TunvoyReceiver
jackd got SIGTERM"

# A server that was running already: no server started, none stopped.
touch "$work/jack.pid"
run run-jack-up 0 all "" de_DE.utf8 yes run --headless
if [ "$status" != 0 ] || [ "$(cat "$work/run-jack-up.log")" != "$build
TunvoyReceiver --headless" ] || [ -s "$work/run-jack-up.out" ] || [ ! -e "$work/jack.pid" ]; then
  failures=$((failures + 1))
  echo "FAIL: run-jack-up: status $status; commands:"
  sed 's/^/    /' "$work/run-jack-up.log" "$work/run-jack-up.out"
else
  echo "ok: run-jack-up"
fi
rm -f "$work/jack.pid"

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "all passed"
