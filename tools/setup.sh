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
  build-essential cmake pkg-config git file
  libgtest-dev libgmock-dev libbenchmark-dev
  libsndfile1-dev libsqlite3-dev libfftw3-dev
  jackd2 libjack-jackd2-dev libsamplerate0-dev libzita-resampler-dev faust libdb5.3-dev
  libavahi-client-dev libpipewire-0.3-dev
  qt6-base-dev libgl-dev libxcb1-dev libxcb-shape0-dev fonts-dejavu-core
  qt6-tools-dev qt6-l10n-tools
  libqt6svg6 librsvg2-bin
  libsoup-3.0-dev glib-networking libssl-dev libqrencode-dev libopus-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
)
if [ "$mode" = test ]; then
  # Peers and services that the end-to-end tests start for themselves, the
  # window managers, the compositor, the xterm (another client's window
  # under the overlay) and the PipeWire graph that the desktop tests run
  # under (with its pulse and ALSA layers and their recorders, and PortAudio
  # for a recorder of the tests' own, as the games open a device: for the
  # singers offered as microphones), the sanitiser and fuzzing runtime, the
  # checkers of the installed desktop files, man pages and Debian package,
  # vde2's switch and
  # wirefilter for the jittered link of tools/bench-jittered-link.sh, the
  # formatter that the tree's formatting is checked with, and the
  # HTTPS client and the browser (with its WebDriver) that visit the page for
  # phones without the app; and the sung material from outside the project
  # that the feedback detector is measured on (the General MIDI soundfont's
  # choir voices, rendered by fluidsynth at test time, and the sampled
  # choirs of two sample packages: tests/support/SungTakes.h); and the QR
  # decoder that reads the overlay's join code off the screen.
  packages+=(avahi-daemon avahi-utils dbus iproute2 xvfb xdotool x11-utils procps locales
    vde-switch vde-wirefilter
    openbox xfwm4 xcompmgr xterm pipewire pipewire-jack wireplumber pipewire-bin
    pipewire-pulse pulseaudio-utils pipewire-alsa alsa-utils libasound2-plugins
    portaudio19-dev
    clang libclang-rt-14-dev clang-format
    desktop-file-utils appstream man-db mandoc lintian
    curl chromium chromium-driver
    fluidsynth fluid-soundfont-gm sonic-pi-samples lmms-common
    zbar-tools)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# Runs a command as root: directly when we are root, through sudo otherwise.
# The environment goes in as arguments of env, so that the same words run
# with and without sudo (and no sudo -E, which a sudo policy may refuse).
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    echo "setup: not root and no sudo: cannot run $*"
    return 1
  fi
}

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ "$mode" = test ] && ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  # A locale with a decimal comma, to check that numbers on the command line
  # are read the same in every locale.
  as_root localedef -i de_DE -f UTF-8 de_DE.UTF-8 || true
fi

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

case "$mode" in
  build) ;;
  test)
    # Alongside the main build: the lock-free code under ThreadSanitizer, and
    # the unit tests under AddressSanitizer and UndefinedBehaviorSanitizer,
    # both with warnings as errors. The end-to-end tests and those that run a
    # JACK server (labels e2e-jack, audio-jack, net-jack), whose real-time
    # deadlines the sanitised code misses on a small machine, run in the main
    # build only.
    cmake --preset tsan -DWERROR=ON >/dev/null
    cmake --build build-tsan -j "$jobs"
    cmake --preset asan >/dev/null
    cmake --build build-asan -j "$jobs"
    # The fuzz targets (clang, libFuzzer): a short bounded run each from the
    # seed corpus; docs in fuzz/CMakeLists.txt say how to run them longer.
    cmake --preset fuzz >/dev/null
    cmake --build build-fuzz -j "$jobs"
    # The main build's tests: one that fails runs once more (both runs stay
    # in the log). The room-howl tests close a real feedback loop through
    # the phone simulator's process, whose timing a busy moment can move.
    (cd build && ctest --output-on-failure -j "$jobs" --timeout 600 --repeat until-pass:2)
    (cd build-tsan && ctest --output-on-failure -j "$jobs" --timeout 600)
    (cd build-asan &&
      LSAN_OPTIONS="suppressions=$here/tests/lsan.supp:print_suppressions=0" \
      UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      ctest --output-on-failure -j "$jobs" --timeout 600 -L '^(base|dsp|net|settings|recording|audio|config|live|web|ui|mics)$')
    (cd build-fuzz && ctest --output-on-failure -j 3 -R '^fuzz_')
    ;;
  run)
    exec tools/run-receiver.sh "$@"
    ;;
  *)
    echo "usage: tools/setup.sh [build|test|run [receiver options]]"
    exit 2
    ;;
esac
