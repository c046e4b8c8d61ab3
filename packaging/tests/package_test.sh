#!/bin/sh
# Builds the Debian package as scripts/package.sh does, checks its control data (every shared
# library the programs need, the emulator they open at run time included, is a dependency)
# and its contents, runs lintian on it (no error), and unpacks it with dpkg-deb -x to run the
# programs from there (run_installed.sh).
# Usage: package_test.sh SOURCE_DIR PACKAGE_BUILD_DIR
set -eu
source=$(realpath "$1")
build="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

sh "$source/scripts/package.sh" "$build" >"$work/package.log" 2>&1 || { cat "$work/package.log"; fail "package.sh"; }
build=$(realpath "$build")
deb=$(ls "$build"/dos-antivirus-toolkit_*.deb)
[ "$(echo "$deb" | wc -l)" -eq 1 ] || fail "expected one package, found: $deb"

dpkg-deb --info "$deb" >"$work/info"
grep -q '^ Package: dos-antivirus-toolkit$' "$work/info" || fail "package name: $(cat "$work/info")"
grep -q '^ Section: utils$' "$work/info" || fail "section: $(cat "$work/info")"
depends=$(sed -n 's/^ Depends: //p' "$work/info")
# The libraries the programs link, and the emulator library they open by name.
dpkg-deb -x "$deb" "$work/x"
programs="$work/x/usr/libexec/dos-antivirus-toolkit"
libraries=$( (for f in "$programs"/*; do
               objdump -p "$f" 2>/dev/null | awk '$1 == "NEEDED" { print $2 }'
             done
             grep -a -o -h 'libunicorn\.so\.[0-9]*' "$programs/trovalen" | head -1) | sort -u)
[ -n "$libraries" ] || fail "no library found in the programs"
for library in $libraries; do
  owners=$(dpkg -S "*/$library" 2>/dev/null | cut -d: -f1 | sort -u)
  [ -n "$owners" ] || fail "no package holds $library"
  found=no
  for owner in $owners; do
    case ", $depends," in *", $owner "* | *", $owner,"*) found=yes ;; esac
  done
  [ "$found" = yes ] || fail "$library ($owners) is not in Depends: $depends"
done

dpkg-deb --contents "$deb" >"$work/contents"
for path in ./usr/bin/dos-antivirus './usr/bin/collection-scan -> ../libexec/dos-antivirus-toolkit/collection-scan' \
            ./usr/libexec/dos-antivirus-toolkit/command.com ./usr/share/man/man1/collection-scan.1.gz \
            ./usr/share/man/man1/dos-antivirus.1.gz ./usr/share/doc/dos-antivirus-toolkit/copyright \
            ./usr/share/doc/dos-antivirus-toolkit/changelog.gz ./usr/share/doc/dos-antivirus-toolkit/docs/README.md; do
  grep -qF -- "$path" "$work/contents" || fail "$path is not in the package"
done
! grep -q '/command$' "$work/contents" || fail "something in the package is named command"

# lintian: no error; its warnings are listed in docs/install.md.
lintian --fail-on error --suppress-tags binary-has-unneeded-section "$deb" >"$work/lintian" 2>&1 ||
  { cat "$work/lintian"; fail "lintian reports an error"; }
grep '^[EW]:' "$work/lintian" || true

sh "$source/packaging/tests/run_installed.sh" "$work/x/usr" "$build"
echo "package $(basename "$deb"): control data, contents, lintian and the unpacked programs as expected"
