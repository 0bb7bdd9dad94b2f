#!/usr/bin/env bash
# libpcm.so is loaded into the module's process, so it exports the
# platform's work only: none of the symbols that the tools library defines
# (command line, progress line, input readers) may be exported by it, nor
# the command-line parser's code.
#
#   pcm_exports_test.sh NM LIBPCM TOOLS_ARCHIVE
set -euo pipefail
nm=$1 libpcm=$2 tools=$3
work=$(mktemp -d /tmp/qv-pcm-exports.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Strong definitions only: inline and template code (weak) that a shared
# header puts into both is not the tools' own.
"$nm" --defined-only -g "$tools" 2>/dev/null | awk 'NF == 3 && $2 ~ /^[TDBR]$/ {print $3}' |
    sort -u >"$work/tools"
"$nm" -D --defined-only "$libpcm" | awk 'NF == 3 {print $3}' | sort -u >"$work/pcm"

# Guard against a check that passes because nm read nothing.
if [ ! -s "$work/tools" ] || ! grep -qx pin_flist_create "$work/pcm"; then
    echo "cannot read the symbols of $tools or $libpcm" >&2
    exit 1
fi

status=0
if comm -12 "$work/tools" "$work/pcm" | c++filt | sed 's/^/libpcm.so exports a tools symbol: /' | grep .; then
    status=1
fi
if c++filt <"$work/pcm" | grep '^CLI::' | sed 's/^/libpcm.so exports command-line parser code: /'; then
    status=1
fi
exit $status
