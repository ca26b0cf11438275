#!/bin/sh
# wine-run.sh PREFIX PROGRAM [ARGS...]: runs a cross-built Windows program
# under wine, with wine's configuration in PREFIX (inside the build tree),
# without a display and without wine's own messages. The first run sets the
# prefix up, one run at a time, with no input and no window: wineboot must
# never wait for anything on a machine without a display or a terminal.
set -eu
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all
# No Mono or Gecko installation dialogs, no display.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
wine=$(command -v wine64 || true)
[ -n "$wine" ] || [ ! -x /usr/lib/wine/wine64 ] || wine=/usr/lib/wine/wine64
[ -n "$wine" ] || wine=wine
if [ ! -f "$prefix/.tovrel-ready" ]; then
  mkdir -p "$prefix"
  (
    flock 9
    if [ ! -f "$prefix/.tovrel-ready" ]; then
      "$wine" wineboot --init </dev/null >/dev/null 2>&1 || true
      wineserver -w 2>/dev/null || true
      touch "$prefix/.tovrel-ready"
    fi
  ) 9>"$prefix.lock"
fi
# No test reads its input; CI may run with none open.
exec "$wine" "$@" </dev/null
