#!/usr/bin/env bash
# Installs the build into a DESTDIR, builds the Debian package, unpacks it
# and checks both: the files against the install manifest, the desktop
# entry, the AppStream metadata and the man pages with their validators, the
# package's relations, lintian, and the unpacked receiver's --help.
#
#   tests/packaging/DebPackageTest.sh BUILD_DIR
set -uo pipefail
build=$(cd "${1:?usage: DebPackageTest.sh BUILD_DIR}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { failures=$((failures + 1)); echo "FAIL: $*"; }
app=org.tunvoy.Receiver

# The tree under the prefix, from cmake --install into a DESTDIR.
if ! DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >"$work/install.out" 2>&1; then
  cat "$work/install.out"; echo "FAIL: cmake --install"; exit 1
fi
sed "s|^$work/stage||" "$build/install_manifest.txt" | sort >"$work/manifest"
(cd "$work/stage" && find . ! -type d | sed 's|^\.||' | sort) >"$work/staged"
cmp -s "$work/manifest" "$work/staged" || { fail "the install manifest and the staged tree differ:"; diff "$work/manifest" "$work/staged"; }
want="/usr/bin/TunvoyReceiver
/usr/bin/tunvoy-phone
/usr/lib/systemd/user/tunvoy-receiver.service
/usr/share/alsa/alsa.conf.d/60-tunvoy-singers-pipewire.conf
/usr/share/alsa/alsa.conf.d/60-tunvoy-singers.conf
/usr/share/applications/$app.desktop
/usr/share/doc/tunvoy-receiver/changelog.gz
/usr/share/doc/tunvoy-receiver/copyright
/usr/share/icons/hicolor/256x256/apps/$app.png
/usr/share/icons/hicolor/48x48/apps/$app.png
/usr/share/icons/hicolor/scalable/apps/$app.svg
/usr/share/man/man1/TunvoyReceiver.1
/usr/share/man/man1/tunvoy-phone.1
/usr/share/metainfo/$app.metainfo.xml"
[ "$(cat "$work/manifest")" = "$want" ] || { fail "installed files:"; diff <(echo "$want") "$work/manifest"; }

# Another prefix: the user unit follows it.
DESTDIR="$work/opt" cmake --install "$build" --prefix /opt/tunvoy >/dev/null 2>&1 || fail "install under /opt/tunvoy"
grep -qx 'ExecStart=/opt/tunvoy/bin/TunvoyReceiver --headless' "$work/opt/opt/tunvoy/lib/systemd/user/tunvoy-receiver.service" ||
  fail "the unit under /opt/tunvoy does not start /opt/tunvoy/bin/TunvoyReceiver"

# The package, unpacked: the same files, with the man pages compressed.
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.out" 2>&1; then
  cat "$work/cpack.out"; echo "FAIL: cpack"; exit 1
fi
deb=$(ls "$work"/pkg/tunvoy-receiver_*_*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || { cat "$work/cpack.out"; echo "FAIL: no tunvoy-receiver .deb"; exit 1; }
dpkg-deb -x "$deb" "$work/root" || fail "dpkg-deb -x"
(cd "$work/root" && find . ! -type d | sed 's|^\.||' | sort) >"$work/unpacked"
sed 's|^\(/usr/share/man/man1/.*\.1\)$|\1.gz|' "$work/manifest" | sort >"$work/manifest-deb"
cmp -s "$work/manifest-deb" "$work/unpacked" || { fail "the package and the install manifest differ:"; diff "$work/manifest-deb" "$work/unpacked"; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tunvoy-receiver ] || fail "Package: $(field Package)"
[ -n "$(field Version)" ] || fail "no Version"
case "$(field Depends)" in
  *"jackd2 | pipewire-jack"*libc6*libqt6widgets6*) ;;
  *) fail "Depends: $(field Depends)" ;;
esac
[ "$(field Recommends)" = "avahi-daemon, libasound2-plugins" ] || fail "Recommends: $(field Recommends)"

# The validators, on the unpacked files.
r=$work/root/usr
desktop-file-validate "$r/share/applications/$app.desktop" >"$work/v.out" 2>&1 || { fail "desktop-file-validate:"; cat "$work/v.out"; }
appstreamcli validate --no-net "$r/share/metainfo/$app.metainfo.xml" >"$work/v.out" 2>&1 || { fail "appstreamcli:"; cat "$work/v.out"; }
for page in "$r"/share/man/man1/*.1.gz; do
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >/dev/null 2>"$work/v.out"
  [ -s "$work/v.out" ] && { fail "man --warnings $(basename "$page"):"; cat "$work/v.out"; }
  zcat "$page" | mandoc -T lint -W warning >"$work/v.out" 2>&1 || { fail "mandoc lint $(basename "$page"):"; cat "$work/v.out"; }
done
grep -qx 'ExecStart=/usr/bin/TunvoyReceiver --headless' "$r/lib/systemd/user/tunvoy-receiver.service" || fail "the unit's ExecStart"
for size in 48 256; do
  kind=$(file "$r/share/icons/hicolor/${size}x$size/apps/$app.png")
  [[ "$kind" == *"PNG image data, $size x $size,"* ]] || fail "the $size px icon: $kind"
done
lintian --fail-on error "$deb" >"$work/lintian.out" 2>&1 || { fail "lintian:"; cat "$work/lintian.out"; }
grep -E '^[EW]: ' "$work/lintian.out" | sed 's/^/lintian: /'

# The unpacked receiver runs and prints its usage text.
out=$("$r/bin/TunvoyReceiver" --help 2>"$work/help.err")
status=$?
[ "$status" = 0 ] || fail "TunvoyReceiver --help: status $status"
# The same text as the built program's (the command-line tests check its
# words).
[ "$out" = "$("$build/TunvoyReceiver" --help)" ] || fail "TunvoyReceiver --help printed: $out"
case "$out" in
"usage: TunvoyReceiver ["*) ;;
*) fail "TunvoyReceiver --help printed no usage line: $out" ;;
esac
[ -s "$work/help.err" ] && fail "TunvoyReceiver --help wrote to stderr: $(cat "$work/help.err")"
# (Whole outputs first: with pipefail, a reader that stops early would fail
# the writer with SIGPIPE.)
out=$("$r/bin/tunvoy-phone" --help)
status=$?
[ "$status" = 0 ] && [ "${out%%$'\n'*}" = "usage: tunvoy-phone [options]" ] ||
  fail "tunvoy-phone --help: status $status, printed: $out"

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "all passed: $(basename "$deb")"
