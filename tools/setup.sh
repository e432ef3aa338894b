#!/usr/bin/env bash
# Installs what the receiver needs from Debian, builds it, and then either
# runs the receiver ("run"), runs the whole test suite ("test"), or stops
# after the build ("build", the default). Extra arguments after "run" are
# passed to the receiver.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
mode=${1:-build}
[ $# -gt 0 ] && shift

packages=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libsndfile1-dev libsqlite3-dev
  jackd2 libjack-jackd2-dev libsamplerate0-dev faust
  libavahi-client-dev
  qt6-base-dev libgl-dev libxcb1-dev fonts-dejavu-core
  libqt6svg6
)
if [ "$mode" = test ]; then
  # Peers and services that the end-to-end tests start for themselves.
  packages+=(avahi-daemon avahi-utils dbus iproute2 xvfb xdotool x11-utils procps locales openbox xfwm4)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo -E apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ "$mode" = test ] && ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  # A locale with a decimal comma, to check that numbers on the command line
  # are read the same in every locale.
  localedef -i de_DE -f UTF-8 de_DE.UTF-8 2>/dev/null || $sudo localedef -i de_DE -f UTF-8 de_DE.UTF-8 || true
fi

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

case "$mode" in
  build) ;;
  test)
    # The thread-sanitised build of the lock-free code runs alongside.
    cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTSAN=ON -DTUNVOY_TSAN_ONLY=ON >/dev/null
    cmake --build build-tsan -j "$jobs"
    (cd build && ctest --output-on-failure -j "$jobs" --timeout 600)
    (cd build-tsan && ctest --output-on-failure -j "$jobs" --timeout 600)
    ;;
  run)
    exec tools/run-receiver.sh "$@"
    ;;
  *)
    echo "usage: tools/setup.sh [build|test|run [receiver options]]"
    exit 2
    ;;
esac
