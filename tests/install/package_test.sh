#!/usr/bin/env bash
# Builds the Debian package from the build folder and checks it: it holds
# exactly the installed tree under /usr, it depends on the SQLite and libpq
# runtime libraries, it has no maintainer scripts and its version is the
# changelog's, lintian and hardening-check accept it (and refuse it with an
# unhardened binary in it), and its tree, unpacked anywhere, runs the
# example deployment. Exits 77 (skipped) without the Debian packaging tools.
# QV_KEEP_PACKAGE_DIR (see the end) keeps the package.
#
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
for tool in dpkg-deb dpkg-shlibdeps; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is missing"
    exit 77
  fi
done
work=$(mktemp -d /tmp/qv-package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

# shellcheck source=tests/install/installed_tree.sh
source "$(dirname "$0")/installed_tree.sh"

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$work/cpack.log")"
debs=("$work"/package/quorvane_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single quorvane_*.deb: ${debs[*]}"
deb=${debs[0]}

# The package's files are the installed tree's, placed under /usr.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./usr/||' | sort >"$work/packaged"
cmake --install "$build" --prefix "$work/tree" >/dev/null
(cd "$work/tree" && find . ! -type d | sed 's|^\./||' | sort) >"$work/installed"
diff -u "$work/installed" "$work/packaged" || fail "the package does not hold the installed tree"
for file in bin/cmhost bin/qvrules lib/quorvane/libfm_qv.so share/man/man5/quorvane.cnf.5.gz; do
  grep -qxF "$file" "$work/packaged" || fail "the package has no /usr/$file"
done

depends=$(dpkg-deb -f "$deb" Depends)
for runtime in libsqlite3-0 libpq5; do
  grep -qE "(^|, )$runtime( |,|$)" <<<"$depends" || fail "Depends lacks $runtime: $depends"
done

# Nothing runs at installation or removal: the libraries sit in a private
# folder, so there is no ldconfig to run.
scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -vxE '|control|md5sums' || true)
[ -z "$scripts" ] || fail "the package has maintainer scripts or other control files: $scripts"

# The version is that of the changelog's latest entry.
changelog=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/quorvane/changelog.Debian.gz | zcat)
version=$(dpkg-deb -f "$deb" Version)
[[ "$(head -n 1 <<<"$changelog")" == "quorvane ($version) "* ]] ||
  fail "the changelog's latest entry is not for $version: $(head -n 1 <<<"$changelog")"

# lintian and hardening-check judge the build that is shipped: hardened,
# optimised, without sanitizers (which replace the fortified functions).
here=$(cd "$(dirname "$0")/../.." && pwd)
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
archive_checks=1
if [ "$(cache QV_HARDEN)" != ON ] || [ "$(cache QV_SANITIZE)" = ON ] || [ "$(cache QV_FUZZ)" = ON ] ||
  [ "$(cache CMAKE_BUILD_TYPE)" = Debug ]; then
  archive_checks=0
  echo "note: not a shipped build's configuration: lintian and hardening-check left out"
elif ! command -v lintian >/dev/null || ! command -v hardening-check >/dev/null; then
  archive_checks=0
  echo "note: lintian or hardening-check is missing (scripts/setup.sh installs them): left out"
fi
if [ "$archive_checks" -eq 1 ]; then
  bash "$here/scripts/check-package.sh" "$deb" || fail "check-package refuses $(basename "$deb")"

  # The same package with one binary built without the hardening flags: the
  # check must refuse it and name that binary.
  dpkg-deb -R "$deb" "$work/weak"
  printf '#include <stdio.h>\n#include <string.h>\nint main(int c, char **v) { char b[64];
    strcpy(b, v[c - 1]); puts(b); return 0; }\n' >"$work/weak.c"
  "$(cache CMAKE_C_COMPILER)" -O2 -U_FORTIFY_SOURCE -fno-stack-protector -no-pie -Wl,-z,norelro -Wl,-z,lazy \
    -o "$work/weak/usr/bin/qvrules" "$work/weak.c"
  dpkg-deb --root-owner-group -b "$work/weak" "$work/weak.deb" >/dev/null
  if bash "$here/scripts/check-package.sh" "$work/weak.deb" >/dev/null 2>"$work/weak.err"; then
    fail "check-package accepts a package with an unhardened /usr/bin/qvrules"
  fi
  grep -q '/usr/bin/qvrules is not hardened' "$work/weak.err" ||
    fail "check-package does not name the unhardened binary: $(cat "$work/weak.err")"
fi

dpkg-deb -x "$deb" "$work/unpacked"
check_installed_tree "$work/unpacked/usr" "$build"
echo "ok: $(basename "$deb"), Depends: $depends"

# With QV_KEEP_PACKAGE_DIR set, a package that passed the archive's checks
# is kept there, so that CI installs with apt (tests/install/apt_test.sh)
# the package checked here rather than build and check another.
if [ -n "${QV_KEEP_PACKAGE_DIR:-}" ] && [ "$archive_checks" -eq 1 ]; then
  mkdir -p "$QV_KEEP_PACKAGE_DIR"
  cp "$deb" "$QV_KEEP_PACKAGE_DIR/"
  echo "kept: $QV_KEEP_PACKAGE_DIR/$(basename "$deb")"
fi
