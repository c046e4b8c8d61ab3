#!/bin/sh
# The manual pages are well-formed mdoc: mandoc's lint finds nothing at warning level or above
# (style remarks, such as a referenced page that is not installed yet, are let through).
# Usage: man_lint.sh SOURCE_DIR
set -eu
out=$(mandoc -T lint -W warning "$1"/man/*.1 2>&1) || { echo "$out" >&2; exit 1; }
[ -z "$out" ] || { echo "$out" >&2; exit 1; }
for page in "$1"/man/*.1; do
  grep -q "^.Sh EXIT STATUS" "$page" || { echo "$page has no EXIT STATUS" >&2; exit 1; }
done
echo "manual pages: mandoc lint clean"
