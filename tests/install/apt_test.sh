#!/usr/bin/env bash
# Installs the Debian package as a user would, with apt, runs the tools from
# the PATH on the installed example deployment, purges the package and
# checks that nothing of it is left. It changes the machine's installed
# packages, so CI runs it (.ci/run), not CTest; it refuses to run where
# quorvane is installed already.
#
#   sudo bash tests/install/apt_test.sh build/quorvane_*.deb
set -euo pipefail
deb=$(realpath "${1:?usage: apt_test.sh DEB}")
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "apt_test.sh installs a package: run it as root"
if dpkg-query -W -f='${Status}' quorvane 2>/dev/null | grep -q installed; then
  fail "quorvane is installed on this machine already; this test would remove it"
fi
work=$(mktemp -d /tmp/qv-apt-test.XXXXXX)
chmod 0755 "$work"
apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -y -qq "$@"
}
cleanup() {
  if dpkg-query -W -f='${Status}' quorvane 2>/dev/null | grep -q installed; then
    apt_get purge quorvane >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The package's files and folders of its own (folders that other packages
# share, such as /usr/bin, stay).
dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|; s|/$||' | grep -v '^/$' >"$work/paths"

apt_get install "$deb" >"$work/install.log" 2>&1 || fail "apt-get install: $(cat "$work/install.log")"
for tool in cmhost qvrules qvevents; do
  [ "$(command -v "$tool")" = "/usr/bin/$tool" ] || fail "$tool is not on the PATH as /usr/bin/$tool"
  [ -f "/usr/share/man/man1/$tool.1.gz" ] || fail "no manual page for $tool"
done

# The example deployment, as the README shows it, from the PATH.
examples=/usr/share/doc/quorvane/examples
(cd "$work" && QV_PORTAL_PATH=$examples QV_EVENT_STORE="sqlite:$work/events.db" \
  QV_TRACE_FILE="$work/trace.txt" cmhost --log "$work/cm.pinlog" --objects "$examples/objects.txt" \
  "$examples/events.flist" >"$work/cmhost.out" 2>&1) || fail "cmhost: $(cat "$work/cmhost.out")"
qvrules check "$examples" >"$work/check.out" 2>&1 || fail "qvrules check: $(cat "$work/check.out")"
QV_EVENT_STORE="sqlite:$work/events.db" qvevents list >"$work/events.out" 2>&1 ||
  fail "qvevents list: $(cat "$work/events.out")"
[ -s "$work/events.out" ] || fail "qvevents lists no event of the example run"
echo "ok: installed with apt; cmhost, qvrules and qvevents ran from the PATH on the examples"

apt_get purge quorvane >"$work/purge.log" 2>&1 || fail "apt-get purge: $(cat "$work/purge.log")"
if dpkg-query -W -f='${Status}' quorvane 2>/dev/null | grep -q installed; then
  fail "quorvane is still installed after the purge"
fi
left=()
while IFS= read -r path; do
  case $path in
    /usr | /usr/bin | /usr/lib | /usr/share | /usr/share/doc | /usr/share/man | /usr/share/man/man? | \
      /usr/share/lintian | /usr/share/lintian/overrides) ;;
    *) if [ -e "$path" ] || [ -L "$path" ]; then left+=("$path"); fi ;;
  esac
done <"$work/paths"
[ ${#left[@]} -eq 0 ] || fail "left after the purge: ${left[*]}"
if command -v cmhost >/dev/null; then fail "cmhost is still on the PATH: $(command -v cmhost)"; fi
echo "ok: purged; none of its $(wc -l <"$work/paths") files and folders is left"
