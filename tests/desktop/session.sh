#!/usr/bin/env bash
# Runs a command inside a private desktop: a fresh Xvfb display, openbox as the window manager,
# and a private D-Bus session bus. Everything started here is ended when the command ends.
# Usage: session.sh COMMAND [ARG...]
set -euo pipefail
if [[ -z "${QVN_IN_DBUS_SESSION:-}" ]]; then
  export QVN_IN_DBUS_SESSION=1
  # A runtime folder of this desktop's own: the accessibility bus puts its socket there (without
  # one, every desktop of the user shares ~/.cache/at-spi/bus, and a test reads another's).
  QVN_SESSION_RUNTIME=$(mktemp -d)
  export QVN_SESSION_RUNTIME XDG_RUNTIME_DIR=$QVN_SESSION_RUNTIME
  exec dbus-run-session -- "$0" "$@"
fi

fifo=$(mktemp -u); mkfifo "$fifo"
Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp 5>"$fifo" >/dev/null 2>&1 &
xvfb_pid=$!
read -r display_number <"$fifo"; rm -f "$fifo"
export DISPLAY=":$display_number"
wm_log=$(mktemp)
wm_pid=""
cleanup() {
  kill $wm_pid "$xvfb_pid" 2>/dev/null || true
  wait $wm_pid "$xvfb_pid" 2>/dev/null || true
  rm -f "$wm_log"
  rm -rf "$QVN_SESSION_RUNTIME"
}
trap cleanup EXIT
# Start the window manager and wait for it to own the screen and announce what it supports
# before the test starts (on a loaded machine this can take a while). Now and then openbox ends
# at once; it is started again, up to three times. A desktop without one is no test bed.
wm_ready=""
for _attempt in 1 2 3; do
  openbox --sm-disable >"$wm_log" 2>&1 &
  wm_pid=$!
  for _ in $(seq 600); do
    if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' &&
       xprop -root _NET_SUPPORTED 2>/dev/null | grep -q '_NET_ACTIVE_WINDOW'; then
      wm_ready=1
      break
    fi
    kill -0 "$wm_pid" 2>/dev/null || break
    sleep 0.1
  done
  [[ -n "$wm_ready" ]] && break
  wait "$wm_pid" 2>/dev/null || true
  sleep 0.5
done
if [[ -z "$wm_ready" ]]; then
  echo "session.sh: the window manager did not start on $DISPLAY:" >&2
  cat "$wm_log" >&2
  kill -0 "$xvfb_pid" 2>/dev/null || echo "session.sh: Xvfb has ended" >&2
  exit 1
fi
"$@"