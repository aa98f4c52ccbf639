# A virtual display for the scripts that show the program without a display of their own; sourced
# (scripts/run, scripts/demo, scripts/package-check and the window benchmarks, which start the
# host's test program with scripts/lib/testapp.sh). The caller keeps the ids of what it
# starts in an array `pids` and calls end_pids when it ends.

# xsession_start <work dir> [wm]: starts Xvfb with one 1600x1000 screen, no TCP, and exports its
# DISPLAY (WAYLAND_DISPLAY unset); with `wm` also openbox and trayer, a window manager and a
# system tray. Each leads a process group of its own, so that a terminal's Ctrl+C reaches the
# program alone and end_pids ends whatever they started.
xsession_start() {
  local work=$1 wm=${2:-} number
  mkfifo "$work/display"
  # Xvfb writes its display number once it accepts clients.
  setsid Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
  pids+=($!)
  read -r number <"$work/display" || { echo "Xvfb did not start" >&2; return 1; }
  export DISPLAY=":$number"
  unset WAYLAND_DISPLAY
  [ "$wm" = wm ] || return 0
  setsid openbox >/dev/null 2>&1 &
  pids+=($!)
  setsid trayer --edge top --align right --widthtype request --height 32 --SetDockType false >/dev/null 2>&1 &
  pids+=($!)
}

# xsession_work: a fresh work folder in `work` and an empty `pids`; when the script ends, whatever
# was started is ended and the folder removed.
xsession_work() {
  work=$(mktemp -d)
  pids=()
  trap 'end_pids; rm -rf "$work"' EXIT
}

# Ends each process in `pids`, with its process group when it leads one.
end_pids() {
  local pid
  for pid in "${pids[@]}"; do kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; done
}
