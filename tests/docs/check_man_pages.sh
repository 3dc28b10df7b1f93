#!/usr/bin/env bash
# Usage: check_man_pages.sh SOURCE_DIR BUILD_DIR
# Each program of apps/ needs a page (man/NAME.1 in the checkout, or one the
# build makes); each page must render with groff and man without a warning.
set -u
src=$1 build=$2
failed=0
for dir in "$src"/apps/*/; do
  prog=$(basename "$dir")
  page="$src/man/$prog.1"
  [ -f "$page" ] || page="$build/$prog.1"
  if [ ! -f "$page" ]; then
    echo "no man page for $prog"; failed=1; continue
  fi
  warnings=$(groff -ww -man -Tutf8 "$page" 2>&1 >/dev/null)
  warnings+=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "$page:"; echo "$warnings"; failed=1
  fi
  grep -q '^\.SH EXIT STATUS' "$page" || { echo "$page has no EXIT STATUS section"; failed=1; }
  grep -q '^\.SH EXAMPLES' "$page" || { echo "$page has no EXAMPLES section"; failed=1; }
done
# The README's links into docs/ lead somewhere.
for link in $(grep -o '(docs/[^)]*)' "$src/README.md" | tr -d '()' | sort -u); do
  [ -f "$src/$link" ] || { echo "README links to a missing $link"; failed=1; }
done
[ $failed -eq 0 ] && echo "every man page renders cleanly"
exit $failed
