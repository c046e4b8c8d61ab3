#!/bin/sh
# Runs README.md's recipes as pasted, in order, in an empty folder that holds only `build` (the
# build being tested), with a home folder of its own, and checks what each one did. The
# recipes are the ```sh blocks of the "Recipes" section: the sample first, then the five.
# The shell's recipe gets the keys its text tells a user to press.
# Usage: readme_recipes.sh SOURCE_DIR BUILD_DIR
set -eu
source=$(realpath "$1")
build=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

awk -v dir="$work" '
  /^## / { in_recipes = ($0 == "## Recipes") }
  in_recipes && /^```sh$/ { n++; file = dir "/recipe" n ".sh"; next }
  in_recipes && /^```$/ { file = ""; next }
  file != "" { print > file }
' "$source/README.md"
[ -f "$work/recipe6.sh" ] && [ ! -f "$work/recipe7.sh" ] || fail "expected the sample and five recipes"

mkdir "$work/run" "$work/home"
ln -s "$build" "$work/run/build"
run() {  # run N [KEYS]: recipe N's block in the run folder, its output in outN
  printf "${2:-}" | (cd "$work/run" && env -u XDG_STATE_HOME HOME="$work/home" sh "$work/recipe$1.sh") \
    >"$work/out$1" 2>&1 || true
}
out() { tr '\r' '\n' <"$work/out$1"; }

run 1
[ -f "$work/run/sample/GAMES/TETRIS.COM" ] && [ -f "$work/run/floppy.img" ] || fail "the sample: $(out 1)"

run 2
out 2 | grep -q 'a:\\games\\tetris.com - infected' || fail "recipe 1 (floppy, pim1800): $(out 2)"
out 2 | grep -q 'a:\\util\\nc.exe - infected' || fail "recipe 1 (floppy, det2885): $(out 2)"
grep -q 'nc.exe' "$work/run/INFECTED.REP" || fail "recipe 1 wrote no INFECTED.REP"  # DET2885's, the last

run 3
[ "$(out 3 | grep -c -- ' - corrected')" -eq 3 ] || fail "recipe 2 (repair a folder): $(out 3)"
cmp -s "$work/run/sample/GAMES/TETRIS.COM" "$work/run/mine/GAMES/TETRIS.COM" &&
  fail "recipe 2 left the copy as it was"

run 4
out 4 | grep -q 'a:\\util\\nc.exe - infected' || fail "recipe 3 (hard-disk image): $(out 4)"
[ "$(od -An -tx1 -j510 -N2 "$work/run/disk.img" | tr -d ' ')" = 55aa ] || fail "disk.img has no MBR"

# Enter, D, Down, Down, Enter, 1, a key, Esc, End, Enter, Enter.
run 5 '\rd\033[B\033[B\r1 \033\033[F\r\r'
drive_c="$work/home/.local/state/dos-antivirus-toolkit/drive-c"
grep -q 'd:\\util\\nc.exe' "$drive_c/INFECTED.REP" 2>/dev/null || fail "recipe 4 (the shell): $(out 5)"
grep -q 'Желаем успехов' "$work/out5" || fail "recipe 4 did not reach the closing screen: $(out 5)"

run 6
for container in sample floppy.img disk.img; do
  grep -q "\"container\":\"$container\"" "$work/run/report.jsonl" ||
    fail "recipe 5 (collection-scan): no $container in the report: $(out 6)"
done
[ "$(grep -c '"type":"finding"' "$work/run/report.jsonl")" -eq 9 ] || fail "recipe 5: $(out 6)"
echo "README recipes: the sample and the five recipes ran as pasted"
