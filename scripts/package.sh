#!/usr/bin/env bash
# Builds the Debian package and checks it as an archive would: the tested
# build type (RelWithDebInfo with the hardening flags, stripped when packed)
# without tests and benchmarks in build-package/, then cpack, then lintian
# and hardening-check (scripts/check-package.sh). Prints the package's
# control fields and its contents, and leaves
# build-package/quorvane_VERSION-REVISION_ARCH.deb.
#
#   bash scripts/package.sh                  # build-package/
#   bash scripts/package.sh --build-dir DIR  # package the configured build in DIR
#                                            # (CI packages the build it tested)
#   sudo apt-get install ./build-package/quorvane_*.deb
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
out=$here/build-package
configure=1
while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) out=$(realpath "${2:?--build-dir needs a folder}"); configure=0; shift ;;
    *) echo "package.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

bash scripts/setup.sh
if [ "$configure" -eq 1 ]; then
  cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON -DQV_HARDEN=ON \
    -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
elif [ ! -f "$out/CPackConfig.cmake" ]; then
  echo "package.sh: $out is not a configured build folder" >&2
  exit 2
fi
cmake --build "$out" -j "$(nproc)"
rm -f "$out"/quorvane_*.deb
(cd "$out" && cpack -G DEB >"$out/cpack.log") || { cat "$out/cpack.log" >&2; exit 1; }
deb=$(ls "$out"/quorvane_*.deb)
dpkg-deb -I "$deb"
dpkg-deb -c "$deb"
bash scripts/check-package.sh "$deb"
echo "package: $deb"
