#!/bin/sh
# Runs an installed toolkit as a user would: the programs from their folder (their start-up
# self-test passes, a program started by another finds its own file), the shell through its
# launcher with piped keys, and collection-scan through its link in bin/, repairing copies
# with the installed programs. BUILD_DIR is the build it came from (its programs and
# make_sample).
# Usage: run_installed.sh PREFIX BUILD_DIR
set -eu
prefix=$(realpath "$1")
build=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

programs="$prefix/libexec/dos-antivirus-toolkit"

# The layout: eleven DOS programs and the interpreter together, with the shell's files.
for file in ormx pim1800 pim2885 det2885 dulm talmek chk2889 sumscln omegacln trovalen travex \
            command.com collection-scan ormx.dat ormx.hlp; do
  [ -f "$programs/$file" ] || fail "$programs/$file is not installed"
done
for file in bin/dos-antivirus bin/collection-scan share/man/man1/collection-scan.1.gz \
            share/man/man1/dos-antivirus.1.gz share/doc/dos-antivirus-toolkit/README.md; do
  [ -e "$prefix/$file" ] || fail "$file is not installed"
done
[ -z "$(find "$prefix" -name command)" ] || fail "something installed is named command"
# Copied byte for byte: the size stamped into each program is still its file's size.
for program in ormx pim1800 pim2885 det2885 dulm talmek chk2889 sumscln omegacln trovalen travex; do
  cmp -s "$build/bin/$program" "$programs/$program" || fail "$program differs from the build's"
done
cmp -s "$build/bin/command" "$programs/command.com" || fail "command.com differs from the build's"

"$build/tools/make_sample" "$work/sample"

# A finder run from its folder, and one started by the installed interpreter, pass their POST.
out=$(DOS_DRIVES="D=$work/sample" DOS_START='D:\' "$programs/pim1800" D: </dev/null | tr '\r' '\n') || true
printf "%s\n" "$out" | grep -q "POST OK." || fail "installed pim1800: $out"
printf "%s\n" "$out" | grep -q 'tetris.com - infected' || fail "installed pim1800 found nothing: $out"
out=$(DOS_DRIVES="D=$work/sample" DOS_START='D:\' "$programs/command.com" /C det2885 D: </dev/null | tr '\r' '\n') || true
printf "%s\n" "$out" | grep -q "POST OK." || fail "det2885 started by command.com: $out"

# The launcher: drive C is the user's folder (made and filled on first start), the current
# folder drive D. Keys: drive D, the first tool (DET2885) on it, a key, Esc, Exit, Yes.
state="$work/state"
keys='\rd\033[B\033[B\r\r \033\033[F\r\r'
status=0
(cd "$work/sample" && printf "$keys" | XDG_STATE_HOME="$state" "$prefix/bin/dos-antivirus" >"$work/screen") || status=$?
[ "$status" -eq 0 ] || fail "launcher ended with status $status: $(cat "$work/screen")"
drive_c="$state/dos-antivirus-toolkit/drive-c"
cmp -s "$drive_c/ormx.dat" "$programs/ormx.dat" || fail "ormx.dat was not copied to drive C"
cmp -s "$drive_c/ormx.hlp" "$programs/ormx.hlp" || fail "ormx.hlp was not copied to drive C"
grep -q 'd:\\util\\nc.exe' "$drive_c/INFECTED.REP" || fail "no report on drive C"
grep -q 'Желаем успехов' "$work/screen" || fail "the shell's closing screen: $(cat "$work/screen")"

# A second start keeps the user's files; DOS_DRIVES gives the drives besides C.
printf 'kept\r\n' >>"$drive_c/ormx.hlp"
rm "$drive_c/INFECTED.REP"
status=0
(cd "$work" && printf '\re\033[B\033[B\r\r \033\033[F\r\r' |
  XDG_STATE_HOME="$state" DOS_DRIVES="E=ro:$work/sample" "$prefix/bin/dos-antivirus" >"$work/screen") || status=$?
[ "$status" -eq 0 ] || fail "launcher with DOS_DRIVES ended with status $status"
tail -c 6 "$drive_c/ormx.hlp" | grep -q kept || fail "the second start replaced the user's ormx.hlp"
grep -q 'e:\\util\\nc.exe' "$drive_c/INFECTED.REP" || fail "no report of drive E on drive C"

# collection-scan through bin/: the programs it runs for the repair find their own files.
status=0
"$prefix/bin/collection-scan" -q --json "$work/report.jsonl" --repair-into "$work/fixed" \
  "$work/sample" >"$work/scan" || status=$?
[ "$status" -eq 1 ] || fail "collection-scan ended with $status: $(cat "$work/scan")"
[ "$(grep -c -- '-- cured$' "$work/scan")" -eq 3 ] || fail "not every copy was cured: $(cat "$work/scan")"
[ "$(grep -c '"repair":"cured"' "$work/report.jsonl")" -eq 3 ] || fail "JSON report: $(cat "$work/report.jsonl")"
echo "toolkit installed in $prefix: layout, self-tests, launcher and collection-scan as expected"
