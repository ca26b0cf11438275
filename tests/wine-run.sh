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
server=/usr/lib/wine/wineserver64  # Debian's wineserver wrapper adds -p0
[ -x "$server" ] || server=wineserver
if [ ! -f "$prefix/.tovrel-ready" ]; then
  mkdir -p "$prefix"
  (
    flock 9
    if [ ! -f "$prefix/.tovrel-ready" ]; then
      "$wine" wineboot --init </dev/null >/dev/null 2>&1 9>&- || true
      "$server" -w </dev/null 2>/dev/null 9>&- || true
      touch "$prefix/.tovrel-ready"
    fi
  ) 9>"$prefix.lock"
fi
# One wine server for the whole run, kept for ten idle minutes: the default
# one leaves three seconds after its last program, and a program that
# connects just then fails ("recvmsg: Connection reset by peer"). A server
# that starts here also gets wine's own services started here, with none
# of the caller's descriptors: started by the first test, they would hold
# its output open for as long as the server lasts.
(
  flock 9
  # (Neither may keep the lock's descriptor, or the lock with it.)
  if "$server" -p600 </dev/null >/dev/null 2>&1 9>&-; then
    "$wine" cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>"$prefix.lock"
# No test reads its input; CI may run with none open.
exec "$wine" "$@" </dev/null
