#!/usr/bin/env bash
# Checks a Debian package of quorvane as an archive would:
#
# - lintian, pedantic and with the information tags, reports nothing but
#   what the package's own overrides (packaging/lintian-overrides) explain;
# - every ELF file in it is hardened as dpkg-buildflags builds them
#   (hardening-check: PIE executables, stack protector, fortified libc
#   calls, RELRO, BIND_NOW).
#
#   bash scripts/check-package.sh build-package/quorvane_*.deb
#
# Exits 1 with the findings when a check fails.
set -euo pipefail
deb=${1:?usage: check-package.sh DEB}
for tool in lintian hardening-check dpkg-deb; do
  command -v "$tool" >/dev/null || {
    echo "check-package: $tool is missing (bash scripts/setup.sh installs it)" >&2
    exit 1
  }
done
work=$(mktemp -d /tmp/qv-check-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0

# Tags are E: W: I: P: (X: experimental) lines; N: lines are notes, such as
# the count of overrides used.
lintian --pedantic -I "$deb" >"$work/lintian" 2>"$work/lintian.err" || true
if grep -E '^[EWIPX]: ' "$work/lintian" >&2; then
  echo "check-package: lintian reports the tags above" >&2
  status=1
elif grep -qv '^running with root privileges' "$work/lintian.err"; then
  cat "$work/lintian.err" >&2
  echo "check-package: lintian failed" >&2
  status=1
else
  echo "ok: lintian --pedantic -I: no tag beyond the package's overrides"
fi

# hardening-check also asks for control-flow protection (-fcf-protection),
# which dpkg-buildflags gives only where its "branch" feature exists and is
# on; it is asked for exactly when so.
skip=()
features=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --query-features hardening)
if ! grep -A1 -x 'Feature: branch' <<<"$features" | grep -qx 'Enabled: yes'; then
  skip+=(--nocfprotection)
fi

dpkg-deb -x "$deb" "$work/tree"
checked=0
unhardened=0
while IFS= read -r -d '' file; do
  [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
  checked=$((checked + 1))
  name=${file#"$work/tree/"}
  if hardening-check "${skip[@]}" "$file" >"$work/hardening"; then
    continue
  fi
  failed=$(grep -E ': no\b' "$work/hardening" | grep -v '(ignored)' || true)
  # hardening-check counts only the checked functions it knows; a library
  # whose only fortified call is one it does not know (such as
  # __explicit_bzero_chk) still imports a checked variant.
  if [ "$(wc -l <<<"$failed")" -eq 1 ] && grep -q '^ Fortify Source functions: no' <<<"$failed" &&
    grep -qE ' UND __[a-z0-9_]+_chk(@|$)' <<<"$(readelf --dyn-syms -W "$file")"; then
    continue
  fi
  echo "check-package: /$name is not hardened:" >&2
  sed 's/^/  /' "$work/hardening" >&2
  unhardened=$((unhardened + 1))
done < <(find "$work/tree" -type f -print0 | sort -z)
if [ "$checked" -eq 0 ]; then
  echo "check-package: no ELF file in $deb" >&2
  status=1
elif [ "$unhardened" -gt 0 ]; then
  status=1
else
  echo "ok: hardening-check ${skip[*]}: all $checked ELF files hardened"
fi
exit "$status"
