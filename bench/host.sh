#!/usr/bin/env bash
# The desktop host's figures, under a virtual display: invoke round trip and events per second as
# the page sees them, cold start to first paint, and the resident memory of the program with its
# web processes.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/xsession.sh"
source "$(dirname "$0")/../scripts/lib/testapp.sh"
build=${1:-build}
testapp=$build/tests/host/velmora-host-testapp
desktop=$build/src/velmora-desktop
for p in "$testapp" "$desktop" "$build/bench/velmora-window-watch"; do
  [ -x "$p" ] || { echo "host.sh: $p is missing (build the tests and the program first)"; exit 1; }
done

xsession_work

xsession_start "$work"
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache

# Starts the test program with a scenario and prints its first report.
report() {
  local out=$work/out.$1
  testapp_run "$out" "$1"
  node -e '
    const lines = require("fs").readFileSync(process.argv[1], "utf8").split("\n");
    const started = Number(lines.find((l) => l.startsWith("started ")).slice(8));
    const report = JSON.parse(lines.find((l) => l.startsWith("report ")).slice(7));
    report.firstPaintMs = report.paint - started;
    console.log(JSON.stringify(report));' "$out"
}

runs=()
for _ in 1 2 3 4 5; do runs+=("$(report bench)"); done
node -e '
  const runs = process.argv.slice(1).map((r) => JSON.parse(r));
  const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const f = (x) => x.toFixed(3);
  console.log(`invoke round trip, at-once command: median ${f(median(runs.map((r) => r.atOnce.median_ms)))} ms` +
              ` (p90 ${f(median(runs.map((r) => r.atOnce.p90_ms)))} ms; 1,000 sequential calls, median of ${runs.length} runs)`);
  console.log(`invoke round trip, task command:    median ${f(median(runs.map((r) => r.task.median_ms)))} ms` +
              ` (p90 ${f(median(runs.map((r) => r.task.p90_ms)))} ms)`);
  console.log(`events into the page: ${Math.round(median(runs.map((r) => r.eventsPerSecond)))} events/s` +
              ` (100,000 events, all ${runs.every((r) => r.events === 100000) ? "received" : "NOT received"})`);
  console.log(`cold start to first contentful paint: ${Math.round(median(runs.map((r) => r.firstPaintMs)))} ms` +
              ` (test page; runs: ${runs.map((r) => Math.round(r.firstPaintMs)).join(", ")} ms)`);' "${runs[@]}"

# The real program: when its window shows the page, and what it and its web processes hold.
start_ms=$(date +%s%3N)
setsid "$desktop" >/dev/null 2>&1 </dev/null &
app=$!
pids+=($app)
window=$(timeout 30 xdotool search --sync --onlyvisible --name '^VELMORA$' | head -n 1)
# The window is in the page's background from its first frame: the page shows once the login
# screen's tabs and button are painted in the accent colour.
seen=$("$build/bench/velmora-window-watch" "$window" 440 400 400 200 56,119,240 10 4000 30000 5 | sed -n 2p)
shown_ms=""
[ "$seen" = none ] || shown_ms=$((seen - start_ms))
echo "program window showing the embedded page: ${shown_ms:-not seen} ms after start"
sleep 3
rss=0
pss=0
names=()
for pid in $(ps -o pid= -g "$app"); do
  [ -r "/proc/$pid/smaps_rollup" ] || continue
  one_pss=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup")
  names+=("$(cat "/proc/$pid/comm") $((one_pss / 1024)) MB")
  rss=$((rss + $(awk '/^Rss:/ {print $2}' "/proc/$pid/smaps_rollup")))
  pss=$((pss + one_pss))
done
echo "resident memory after start: $((pss / 1024)) MB proportional (PSS), $((rss / 1024)) MB summed RSS"
printf '  %s\n' "${names[@]}"
