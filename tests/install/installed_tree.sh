# check_installed_tree TREE BUILD_DIR: what an installed tree must do
# wherever it lies. Its binaries look for libraries only relative to
# themselves and find ours inside TREE; every tool and both settings files
# have a manual page; the example deployment, run through a link from
# elsewhere and without --module (so cmhost must find the installed module
# from its own real path), stores what the build tree's cmhost stores and
# keeps the password out of every output. Sourced by the install and package
# tests.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Fails unless every library search path of the ELF file is relative to it
# and our libraries resolve inside TREE.
check_library_paths() { # ELF TREE
  local elf=$1 tree=$2 runpath entry deps lib resolved
  local -a entries
  runpath=$(readelf -d "$elf" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
  IFS=: read -ra entries <<<"$runpath"
  for entry in "${entries[@]}"; do
    case $entry in
      '$ORIGIN' | '$ORIGIN/'*) ;;
      *) fail "$elf searches $entry for its libraries" ;;
    esac
  done
  deps=$(ldd "$elf")
  if grep -q 'not found' <<<"$deps"; then fail "$elf: $(grep 'not found' <<<"$deps")"; fi
  for lib in libfm_qv.so libpcm.so libdatabase.so libtrace.so; do
    resolved=$(awk -v lib="$lib" '$1 == lib { print $3 }' <<<"$deps")
    if [ -n "$resolved" ] && [ "$(realpath "$resolved")" != "$(realpath "$tree/lib/quorvane/$lib")" ]; then
      fail "$elf loads $lib from $resolved, not from $tree"
    fi
  done
}

# Runs HOST on the example deployment EXAMPLES with a fresh store in FOLDER.
run_demo() { # HOST EXAMPLES FOLDER
  local host=$1 examples=$2 folder=$3
  mkdir -p "$folder"
  (cd "$folder" && QV_PORTAL_PATH=$examples QV_EVENT_STORE="sqlite:$folder/events.db" \
    QV_TRACE_FILE="$folder/trace.txt" "$host" --log "$folder/cm.pinlog" \
    --objects "$examples/objects.txt" "$examples/events.flist" >"$folder/stdout" 2>"$folder/stderr")
}

stored_rows() { # FOLDER
  sqlite3 "$1/events.db" "SELECT EVENT_ID, OBJ_NAME, OBJ_KEY, OBJ_VERB, PRIORITY, COMMENT
                            FROM QUORVANE_EVENTS ORDER BY EVENT_ID"
}

check_installed_tree() { # TREE BUILD_DIR
  local tree=$1 build=$2 work elf tool page examples rows password
  work=$(mktemp -d /tmp/qv-tree-check.XXXXXX)

  for elf in "$tree"/bin/* "$tree"/lib/quorvane/*.so; do
    check_library_paths "$elf" "$tree"
  done

  for tool in "$tree"/bin/*; do
    page=$tree/share/man/man1/$(basename "$tool").1.gz
    [ -f "$page" ] || fail "no manual page for $tool"
    # Beyond what --help gives: the environment it reads and its neighbours.
    for section in ENVIRONMENT '"SEE ALSO"'; do
      zcat "$page" | grep -qxF ".SH $section" || fail "the manual page of $tool has no $section"
    done
  done
  for page in quorvane.cnf.5 event_code.txt.5; do
    [ -f "$tree/share/man/man5/$page.gz" ] || fail "no manual page $page"
  done

  examples=$tree/share/doc/quorvane/examples
  mkdir -p "$work/elsewhere"
  ln -s "$tree/bin/cmhost" "$work/elsewhere/cmhost"
  run_demo "$work/elsewhere/cmhost" "$examples" "$work/run" ||
    fail "the installed cmhost exited $?: $(cat "$work/run/stderr")"
  run_demo "$build/cmhost" "$examples" "$work/reference" || fail "the build's cmhost exited $?"
  rows=$(stored_rows "$work/run")
  [ -n "$rows" ] || fail "the installed tree stored no event"
  [ "$rows" = "$(stored_rows "$work/reference")" ] ||
    fail "the installed tree stored other events than the build tree:"$'\n'"$rows"

  password=$(sed -n 's/^[[:space:]]*db password[[:space:]]*=[[:space:]]*\(.*[^[:space:]]\)[[:space:]]*$/\1/p' \
    "$examples/quorvane.cnf" | head -n 1)
  [ -n "$password" ] || fail "the example quorvane.cnf has no password"
  if grep -rlF -- "$password" "$work/run"; then fail "the password reached the files above"; fi

  # The PostgreSQL backend is loaded from the tree's own library folder:
  # a store nobody listens for is tried (libpq's refusal), not refused for
  # a backend that is missing.
  QV_PORTAL_PATH=$examples QV_EVENT_STORE=postgresql://127.0.0.1:1/none \
    "$tree/bin/cmhost" --log /dev/null "$examples/events.flist" >/dev/null 2>"$work/pg.err" || true
  grep -q 'cannot connect: .*127.0.0.1.*port 1' "$work/pg.err" ||
    fail "the installed tree did not reach libpq for a PostgreSQL store: $(cat "$work/pg.err")"

  "$tree/bin/qvrules" check "$examples" >"$work/check.out" ||
    fail "qvrules check on the installed examples: $(cat "$work/check.out")"
  echo "ok: $tree: the demo stored $(wc -l <<<"$rows") events"
  rm -rf "$work"
}
