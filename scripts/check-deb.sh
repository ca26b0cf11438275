#!/usr/bin/env bash
# Builds the Debian package and checks it as a user's machine would see it:
# `apt-get install ./tovrel_*.deb`, the installed tovrel-preview loads the
# installed bundle from /usr/OFX/Plugins and renders a few frames, and
# removing the package leaves the file system as it was.
#
# It installs into this machine's /usr, so it is meant for a throwaway
# machine: CI runs it in a fresh Debian root after scripts/test.sh. Run as
# root; refuses to run over an installed tovrel package.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
if dpkg-query -W -f='${Status}' tovrel 2>/dev/null | grep -q installed; then
  echo "check-deb.sh: a tovrel package is installed already; not touching it" >&2
  exit 1
fi
if [ -e /usr/OFX/Plugins/Tovrel.ofx.bundle ] || [ -e /usr/bin/tovrel-preview ]; then
  echo "check-deb.sh: a Tovrel bundle or tovrel-preview is in /usr already;" \
       "the package would replace it" >&2
  exit 1
fi
bash scripts/install-deps.sh --package
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target tovrel_plugin tovrel-preview
rm -f build/package/tovrel_*.deb
(cd build && cpack -G DEB >/dev/null)
deb=$(echo "$PWD"/build/package/tovrel_*_amd64.deb)
[ -f "$deb" ] || { echo "check-deb.sh: no package was made" >&2; exit 1; }
echo "== $(basename "$deb")"
dpkg-deb --field "$deb" Package Version Depends

# Everything outside the package manager's own records, caches and logs.
snapshot() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run \
    -o -path /tmp -o -path /root -o -path /var/cache -o -path /var/log \
    -o -path /var/lib/dpkg -o -path /var/lib/apt \) -prune -o -print | sort
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
snapshot >"$work/before"

apt-get install -y "$deb" >"$work/install.log" ||
  { cat "$work/install.log"; exit 1; }
for f in /usr/OFX/Plugins/Tovrel.ofx.bundle/Contents/Linux-x86-64/Tovrel.ofx \
         /usr/bin/tovrel-preview; do
  [ -f "$f" ] || { echo "check-deb.sh: not installed: $f" >&2; exit 1; }
done
(cd "$work" && env -u OFX_PLUGIN_PATH /usr/bin/tovrel-preview --describe \
  >describe.txt)
head -1 "$work/describe.txt"
grep -qx 'bundle: /usr/OFX/Plugins/Tovrel.ofx.bundle' "$work/describe.txt" ||
  { echo "check-deb.sh: the installed bundle was not the one loaded" >&2; exit 1; }
(cd "$work" && env -u OFX_PLUGIN_PATH /usr/bin/tovrel-preview --frames 5 \
  --size 320x180 -o "$work/frames/f.####.png")
[ -f "$work/frames/f.0004.png" ] ||
  { echo "check-deb.sh: the installed tovrel-preview rendered nothing" >&2; exit 1; }

apt-get purge -y tovrel >"$work/remove.log" || { cat "$work/remove.log"; exit 1; }
snapshot >"$work/after"
if ! diff "$work/before" "$work/after"; then
  echo "check-deb.sh: removing the package left the file system changed" >&2
  exit 1
fi
echo "check-deb.sh: installed, loaded, rendered and removed without a trace"
