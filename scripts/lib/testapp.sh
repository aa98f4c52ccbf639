# The host's test program for the window benchmarks; sourced after xsession.sh, with `testapp` and
# `work` set.

# testapp_run <out file> <scenario> [VAR=value …]: runs the test program with the scenario (and the
# settings given) until it has written its first report line or two minutes have passed, its output in
# <out file>.
testapp_run() {
  local out=$1 scenario=$2
  shift 2
  env "$@" VELMORA_TEST_SCENARIO="$scenario" setsid "$testapp" >"$out" 2>/dev/null </dev/null &
  local pid=$!
  for _ in $(seq 1200); do
    grep -q '^report ' "$out" && break
    sleep 0.1
  done
  kill -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
