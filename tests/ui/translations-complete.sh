#!/bin/sh
# Every text that the windows pass through tr() has a translation in every
# shipped language, and no translation is left of a text that is gone:
# lupdate, run over the module's sources into a copy of each .ts, finds no
# text without a translation (unfinished) and none that vanished.
#
#   tests/ui/translations-complete.sh LUPDATE SOURCE_DIR/src/ui
set -eu
lupdate=$1
ui=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for ts in "$ui"/translations/tunvoy_*.ts; do
  copy="$work/$(basename "$ts")"
  cp "$ts" "$copy"
  "$lupdate" -silent "$ui" -ts "$copy" -locations none >"$work/lupdate.out" 2>&1 ||
    { cat "$work/lupdate.out"; exit 1; }
  if grep -q 'type="unfinished"\|type="vanished"\|type="obsolete"' "$copy"; then
    echo "$(basename "$ts") is out of step with the sources (run: cmake --build build --target update_translations, then translate):"
    grep -B4 'type="unfinished"\|type="vanished"\|type="obsolete"' "$copy" | grep '<source>' | sed 's/^ */  /'
    status=1
  fi
done
[ "$status" = 0 ] && echo "every text has its translation"
exit "$status"
