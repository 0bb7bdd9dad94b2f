#!/usr/bin/env bash
# Builds the Debian package: the tested build type (RelWithDebInfo, stripped
# when packed) without tests and benchmarks in build-package/, then cpack.
# Prints the package's control fields and its contents, and leaves
# build-package/quorvane_VERSION_ARCH.deb.
#
#   bash scripts/package.sh
#   sudo apt-get install ./build-package/quorvane_*.deb
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
out=$here/build-package
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
cmake --build "$out" -j "$(nproc)"
rm -f "$out"/quorvane_*.deb
(cd "$out" && cpack -G DEB)
deb=$(ls "$out"/quorvane_*.deb)
dpkg-deb -I "$deb"
dpkg-deb -c "$deb"
echo "package: $deb"
