#!/usr/bin/env bash
# Builds the Debian package from the build folder and checks it: it holds
# exactly the installed tree under /usr, it depends on the SQLite and libpq
# runtime libraries, and its tree, unpacked anywhere, runs the example
# deployment. Exits 77 (skipped) without the Debian packaging tools.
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

dpkg-deb -x "$deb" "$work/unpacked"
check_installed_tree "$work/unpacked/usr" "$build"
echo "ok: $(basename "$deb"), Depends: $depends"
