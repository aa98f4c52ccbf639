#!/usr/bin/env bash
# The window under large work, in the real program signed in under a virtual display:
# - the files view, from the click on "Файлы" to its first rows, for home folders of 1,000, 10,000
#   and 100,000 entries, beside fs_list of the same folder as the page receives it, and a tab
#   switch afterwards;
# - a terminal flood of 200 MB through cat in the terminal tab: the rate at which it is shown, the
#   web process's peak resident memory above its level before, and a tab switch during a flood.
# What the window shows is read from the display every few milliseconds, so every time here is
# the time to the first look that sees it.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/xsession.sh"
source "$(dirname "$0")/../scripts/lib/testapp.sh"
build=${1:-build}
testapp=$build/tests/host/velmora-host-testapp
desktop=$build/src/velmora-desktop
watcher=$build/bench/velmora-window-watch
for p in "$testapp" "$desktop" "$watcher"; do
  [ -x "$p" ] || { echo "window.sh: $p is missing (build the tests and the program first)"; exit 1; }
done

xsession_work

xsession_start "$work" wm
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache GDK_BACKEND=x11

ms() { date +%s%3N; }

# Where the shell's tabs and the views' parts sit in the 1280 x 800 window.
sidebar=224
tab_y() { echo $((64 + 40 * $1 + 18)); }
chat=0 files=1 terminal=2
fg=232,235,240 accent=56,119,240 green=60,200,130 grey=85,87,83
first_rows="$((sidebar + 8)) 56 400 60"   # the names in the files view's first rows
new_chat="240 15 200 30"                   # the chat view's "Новый чат" button
terminal_second_line="$((sidebar + 8)) 56 200 14"

# after <seconds> "<x> <y> <width> <height>" <r,g,b> <fuzz> <least> <interval> <command>...: runs the
# command (a click, a key) once the window is watched, and prints the milliseconds from just before
# it to the first look that sees at least `least` pixels of the colour in the region, or "none"
# once the seconds have passed; `interval` is the pause between two looks.
after() {
  local limit=$1 area=$2 colour=$3 fuzz=$4 least=$5 interval=$6
  shift 6
  # shellcheck disable=SC2086 # the region is four numbers
  "$watcher" "$window" $area "$colour" "$fuzz" "$least" $((limit * 1000)) "$interval" >"$work/watch" &
  local pid=$! mark seen
  until grep -q watching "$work/watch" 2>/dev/null; do sleep 0.01; done
  mark=$(ms)
  "$@"
  wait "$pid"
  seen=$(sed -n 2p "$work/watch")
  if [ "$seen" = none ]; then echo none; else echo $((seen - mark)); fi
}
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; }

# The page's stored sign-in, left on the program's origin by the host's test page.
mkfifo "$work/seed.in"
VELMORA_TEST_SCENARIO=signed_in setsid "$testapp" <"$work/seed.in" >"$work/seed.out" 2>/dev/null &
seed=$!
exec 4>"$work/seed.in"
for _ in $(seq 600); do grep -q '^report ' "$work/seed.out" && break; sleep 0.1; done
echo "exit 0" >&4
exec 4>&-
wait "$seed" || true

# Starts the program on the home folder $1 and waits for the signed-in shell.
start_program() {
  HOME=$1 SHELL=/bin/sh setsid "$desktop" >"$work/program.log" 2>&1 </dev/null &
  app=$!
  pids+=("$app")
  window=""
  for _ in $(seq 600); do
    # A window that goes while it is looked for (the test program's) makes the search fail.
    window=$(xdotool search --onlyvisible --name '^VELMORA$' 2>/dev/null | head -n 1 || true)
    [ -n "$window" ] && break
    sleep 0.1
  done
  [ -n "$window" ] || { echo "window.sh: the window did not show"; exit 1; }
  # Signed in: the sidebar's logo tile is painted in the accent colour.
  [ "$(after 60 "20 40 1 1" "$accent" 0 1 10 true)" != none ] || { echo "window.sh: the shell did not show"; exit 1; }
  web=$(pgrep -P "$app" -f WebKitWebProcess | head -n 1)
}
stop_program() {
  kill -- "-$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
}

# fs_list of the home folder $1 as the page receives it, from the host's test page.
listing() {
  testapp_run "$work/list.out" list HOME="$1"
  sed -n 's/^report //p' "$work/list.out" | head -n 1
}

# Files view.
for entries in 1000 10000 100000; do
  home=$work/home-$entries
  mkdir -p "$home"
  seq -f "$home/f%06g.txt" 1 "$entries" | xargs touch
  reference=$(listing "$home")
  start_program "$home"
  rows=$(after 120 "$first_rows" "$fg" 10 40 0 click $((sidebar / 2)) "$(tab_y $files)")
  switch=$(after 60 "$new_chat" "$accent" 10 30 0 click $((sidebar / 2)) "$(tab_y $chat)")
  stop_program
  node -e '
    const [entries, rows, sw, ref] = process.argv.slice(1);
    const r = ref ? JSON.parse(ref) : null;
    const n = Number(entries).toLocaleString("en-US");
    const list = r ? `${Math.round(r.ms)} ms (${r.entries.toLocaleString("en-US")} entries)` : "not measured";
    console.log(`files view, ${n.padStart(7)} entries: first rows ${rows} ms after the click` +
                ` (fs_list as the page receives it: ${list}); tab switch afterwards ${sw} ms`);' \
    "$entries" "$rows" "$switch" "$reference"
  rm -rf "$home"
done
echo "  (aims: 100,000 entries within 1,500 ms, the tab switch within 300 ms)"

# Terminal flood: the web process before, at its peak and at the end of what it shows.
flood=$work/flood.txt
node -e '
  const fs = require("fs");
  const line = Buffer.from("x".repeat(99) + "\n");
  const block = Buffer.concat(Array(10000).fill(line));
  const fd = fs.openSync(process.argv[1], "w");
  for (let i = 0; i < 200; i++) fs.writeSync(fd, block);
  fs.closeSync(fd);' "$flood"
flood_mb=$(($(stat -c %s "$flood") / 1000000))
# The reference: as much terminal output, sent as a session sends it while the page is behind, into
# the host's test page, which only counts it.
mkfifo "$work/flood.in"
VELMORA_TEST_SCENARIO=flood setsid "$testapp" <"$work/flood.in" >"$work/flood.out" 2>/dev/null &
reference=$!
exec 4>"$work/flood.in"
for _ in $(seq 600); do grep -q '^report {"ready"' "$work/flood.out" && break; sleep 0.1; done
reference_web=$(pgrep -P "$reference" -f WebKitWebProcess | head -n 1)
reference_before=$(awk '/^VmRSS:/ {print $2}' "/proc/$reference_web/status")
echo 5 >"/proc/$reference_web/clear_refs"
echo 'emit test:go {}' >&4
for _ in $(seq 6000); do grep -q '^report {"chars"' "$work/flood.out" && break; sleep 0.1; done
reference_peak=$(awk '/^VmHWM:/ {print $2}' "/proc/$reference_web/status")
exec 4>&-
kill -- "-$reference" 2>/dev/null || true
wait "$reference" 2>/dev/null || true
node -e '
  const [out, before, peak] = process.argv.slice(1);
  const line = require("fs").readFileSync(out, "utf8").split("\n").find((l) => l.startsWith("report {\"chars"));
  const r = line ? JSON.parse(line.slice(7)) : null;
  console.log(`terminal output events into a page without a terminal, ${r ? Math.round(r.chars / 1e6) : "?"} MB:` +
              ` ${r ? r.mbPerSecond.toFixed(1) : "?"} MB/s; web process peak` +
              ` ${Math.round((peak - before) / 1024)} MB above its ${Math.round(before / 1024)} MB before`);' \
  "$work/flood.out" "$reference_before" "$reference_peak"

mkdir -p "$work/home-terminal"
start_program "$work/home-terminal"
open_terminal() {
  [ "$(after 60 "$terminal_second_line" "$grey" 0 20 10 click $((sidebar / 2)) "$(tab_y $terminal)")" != none ] ||
    { echo "window.sh: the terminal did not start"; exit 1; }
  [ "$(after 30 "$((sidebar + 8)) 41 200 100" "$accent" 0 80 10 click 700 400)" != none ] ||
    { echo "window.sh: the terminal has no focus"; exit 1; }
}
rss_kb() { awk "/^$1:/ {print \$2}" "/proc/$web/status"; }

open_terminal
# A green bar once cat has ended: the output before it has been shown.
xdotool type --delay 5 "cat $flood; printf '\\033[42m%60s\\033[0m\\n' ''"
before=$(rss_kb VmRSS)
echo 5 >"/proc/$web/clear_refs" # the peak from here on
# Looked at every 50 ms, so that the looks take little from the flood.
done_ms=$(after 600 "$((sidebar + 8)) 360 900 430" "$green" 5 2000 50 xdotool key Return)
peak=$(rss_kb VmHWM)
if [ "$done_ms" = none ]; then
  echo "terminal flood, ${flood_mb} MB through cat: not shown within 600 s"
else
  node -e '
    const [mb, ms, before, peak] = process.argv.slice(1).map(Number);
    console.log(`terminal flood, ${mb} MB through cat: shown at ${(mb / (ms / 1000)).toFixed(1)} MB/s` +
                ` (${(ms / 1000).toFixed(1)} s); web process peak ${Math.round((peak - before) / 1024)} MB` +
                ` above its ${Math.round(before / 1024)} MB before (aim: under 300 MB)`);' \
    "$flood_mb" "$done_ms" "$before" "$peak"
fi

# A tab switch while a flood is under way; leaving the tab ends the session and its flood.
xdotool type --delay 5 "cat $flood"
xdotool key Return
sleep 3
switch=$(after 60 "$new_chat" "$accent" 10 30 0 click $((sidebar / 2)) "$(tab_y $chat)")
echo "terminal flood: tab switch during the flood ${switch} ms after the click (aim: under 500 ms)"
stop_program
