#!/usr/bin/env bash
# The page's first paint in the program's window when the web fonts' host cannot be reached: the
# program runs in a private network namespace in which the fonts' host names lead to 127.0.0.2,
# where either nothing listens (connections are refused at once) or a listener takes connections
# and never answers (the worst case of an unreachable network). Measured from the start of the
# program to the login screen's main button on screen (screenshot polling, an upper bound),
# median of five runs each after one uncounted run, so that the program's cache folder (the
# graphics driver's compiled shaders among it) is warm as at any start but the first.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/xsession.sh"
build=${1:-build}
desktop=$(cd "$build" && pwd)/src/velmora-desktop
[ -x "$desktop" ] || { echo "page.sh: $desktop is missing (build the program first)"; exit 1; }

ns=(unshare --net --mount --)
[ "$(id -u)" -eq 0 ] || ns=(unshare --user --map-root-user --net --mount --)
if ! "${ns[@]}" true 2>/dev/null || ! command -v ip >/dev/null; then
  echo "first paint with the fonts host unreachable: skipped (no private network namespace here)"
  exit 0
fi

xsession_work

xsession_start "$work"

printf '127.0.0.1 localhost\n127.0.0.2 fonts.googleapis.com fonts.gstatic.com\n' >"$work/hosts"
# Inside the namespace: the loopback, an address besides 127.0.0.1 (name lookups that ask for
# configured addresses need one), the fonts' host names on 127.0.0.2, and there a listener that
# accepts connections and never says a word.
cat >"$work/inside.sh" <<'EOF'
set -e
ip link set lo up
ip addr add 192.0.2.1/32 dev lo
mount --bind "$1" /etc/hosts
if [ "$3" = hang ]; then
  node -e 'const s = require("net").createServer(() => {}); s.listen(443, "127.0.0.2", () => console.log("ready"));' >"$2/tarpit.out" &
  for _ in $(seq 50); do grep -q ready "$2/tarpit.out" 2>/dev/null && break; sleep 0.1; done
fi
date +%s%3N >"$2/started"
shift 3
exec "$@"
EOF

accent_pixels() {
  import -window "$1" -crop 400x200+440+400 +repage png:"$work/shot.png" 2>/dev/null || { echo 0; return; }
  convert "$work/shot.png" -fill black +opaque 'srgb(56,119,240)' -fill white -opaque 'srgb(56,119,240)' \
    -format '%[fx:round(mean*w*h)]' info: 2>/dev/null || echo 0
}

# Prints the median time to the first paint over five runs with the fonts' host in `mode`.
measure() {
  local mode=$1 runs=() run
  paint_ms "$mode" >/dev/null
  for run in 1 2 3 4 5; do
    runs+=("$(paint_ms "$mode")")
  done
  local median
  median=$(printf '%s\n' "${runs[@]}" | sort -n | sed -n 3p)
  if [ "$median" -ge 20000 ]; then echo "not within 20 s (runs: ${runs[*]} ms)"; else echo "$median ms (runs: ${runs[*]} ms)"; fi
}

paint_ms() {
  local mode=$1
  local home=$work/home-$mode
  mkdir -p "$home"
  local start_ms
  start_ms=$(date +%s%3N)
  rm -f "$work/started"
  XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache GDK_BACKEND=x11 \
    setsid "${ns[@]}" bash "$work/inside.sh" "$work/hosts" "$work" "$mode" "$desktop" >/dev/null 2>&1 </dev/null &
  local app=$!
  pids+=($app)
  local window shown=""
  window=$(timeout 30 xdotool search --sync --onlyvisible --name '^VELMORA$' | head -n 1)
  while [ $(($(date +%s%3N) - start_ms)) -lt 20000 ]; do
    if [ "$(accent_pixels "$window")" -gt 4000 ]; then
      shown=$(($(date +%s%3N) - $(cat "$work/started")))
      break
    fi
  done
  kill -- "-$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  echo "${shown:-20000}"
}

echo "first paint of the page, fonts host refusing connections: $(measure refuse)"
echo "first paint of the page, fonts host connections hanging:  $(measure hang)"
echo "  (from the program's start to the login screen on screen; screenshot polling, an upper bound)"
