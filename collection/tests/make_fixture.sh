#!/bin/sh
# The collection that the Collection tests scan: made by make_collection in FOLDER/coll, with
# what it planted in FOLDER/ref, and made again only when the generator has changed. Runs
# that start together wait for the one that makes it.
# Usage: make_fixture.sh MAKE_COLLECTION FOLDER
set -eu
generator=$1
folder=$2
images=31
mkdir -p "$folder"
cd "$folder"
exec 9>lock
flock 9
stamp="$(sha256sum <"$generator" | cut -d' ' -f1) $images"
if [ ! -f done ] || [ "$(cat done)" != "$stamp" ]; then
  rm -f done
  "$generator" coll ref "$images"
  printf '%s\n' "$stamp" >done
fi
