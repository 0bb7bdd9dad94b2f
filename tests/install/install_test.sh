#!/usr/bin/env bash
# Installs the build into a temporary prefix, moves the installed tree, and
# runs the example deployment from the moved tree: the binaries must find
# their libraries and cmhost its module relative to themselves, and the
# moved tree must store what the build tree stores.
#
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
work=$(mktemp -d /tmp/qv-install-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

# shellcheck source=tests/install/installed_tree.sh
source "$(dirname "$0")/installed_tree.sh"

cmake --install "$build" --prefix "$work/first" >"$work/install.log"
mv "$work/first" "$work/moved"
check_installed_tree "$work/moved" "$build"

