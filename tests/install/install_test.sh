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

# No library search path of the build folder's binaries has an empty entry,
# which the loader reads as the current folder.
for elf in "$build"/*; do
  [ -f "$elf" ] && [ "$(head -c 4 "$elf" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  runpath=$(readelf -d "$elf" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
  case ":$runpath:" in
    *::*) fail "$elf searches the current folder for its libraries (search path \"$runpath\")" ;;
  esac
done

cmake --install "$build" --prefix "$work/first" >"$work/install.log"
mv "$work/first" "$work/moved"
check_installed_tree "$work/moved" "$build"


# Without its PostgreSQL backend a tree still runs SQLite stores, and says
# what is missing for a PostgreSQL one.
mv "$work/moved/lib/quorvane/libdatabase_postgresql.so" "$work/backend.so"
run_demo "$work/moved/bin/cmhost" "$work/moved/share/doc/quorvane/examples" "$work/no-backend" ||
  fail "without its PostgreSQL backend the demo exited $?: $(cat "$work/no-backend/stderr")"
[ -n "$(stored_rows "$work/no-backend")" ] || fail "without its PostgreSQL backend nothing was stored"
QV_PORTAL_PATH=$work/moved/share/doc/quorvane/examples QV_EVENT_STORE=postgresql://127.0.0.1:1/none \
  "$work/moved/bin/cmhost" --log /dev/null "$work/moved/share/doc/quorvane/examples/events.flist" \
  >/dev/null 2>"$work/pg.err" || true
grep -q 'cannot load the PostgreSQL backend .*libdatabase_postgresql.so' "$work/pg.err" ||
  fail "a missing PostgreSQL backend is not named: $(cat "$work/pg.err")"
echo "ok: a missing PostgreSQL backend is named"
