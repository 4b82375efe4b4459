# Shared by the benchmarks: a Release build, the loopback relay, alternating timed runs and their
# medians. Source it after `cd` to the repository root; it sets `build`, `cli`, `relay_bin`,
# `bench_relay_bin` and `work` (a temporary folder removed on exit, with the relay).
#
#   bench_build TARGET...            configure and build BUILD_DIR (default build/release), with
#                                    the benchmarks' relay among the targets it can build, JOBS
#                                    jobs at once (default: one per core); BENCH_CLI names another
#                                    ferrylo-cli to time in place of the one built (an older
#                                    build, say)
#   bench_start_relay ARG...         start ferrylo-test-relay on port 0; sets relay_pid and base
#   bench_start_bench_relay ARG...   start ferrylo-bench-relay, the relay that costs next to
#                                    nothing (bench/bench_relay.cc); sets relay_pid and base
#   bench_start_named_relay NAME ARG...
#                                    another ferrylo-bench-relay beside the first, its lines in
#                                    $work/NAME.out; sets NAME_base, stopped at the end
#   bench_stop_relay                 stop the relay started last
#   bench_time NAME CMD...           run CMD under /usr/bin/time -v into $work/NAME.time, with
#                                    the 1-minute load average as it starts
#   bench_alternate RUNS F...        call the functions F in turn, RUNS rounds, with
#                                    bench_run_index set to the round (1 to RUNS)
#   bench_median_of A FIELD          median over A's runs of FIELD: wall, cpu, rss_mib or load
#   bench_range_of A FIELD           "min-max" of the same
#   bench_load_summary A...          "load average M (min-max) on N cores" over the runs of A...
#   bench_ratio_line LABEL OURS REF TARGET UNIT
#                                    "LABEL ours X, reference Y, ratio Zx (target at most T: met)"
#   bench_compare_line LABEL OURS REF UNIT
#                                    the same without a target
#   bench_limit_line LABEL VALUE LIMIT UNIT
#                                    "LABEL X UNIT (target under LIMIT UNIT: met)"
#   bench_load_start [N]             N CPU-busy processes (default: one per core but one) until
#                                    bench_load_stop or the end of the script
#   bench_load_stop

build=${BUILD_DIR:-build/release}
bench_name=$(basename "$0")
work=$(mktemp -d "${TMPDIR:-/tmp}/ferrylo-bench-$bench_name.XXXXXX")
relay_pid=""
named_relay_pids=()
bench_load_pids=()
bench_cleanup() {
  bench_load_stop
  local pid
  for pid in $relay_pid "${named_relay_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [ -n "${BENCH_KEEP:-}" ] && { echo "kept $work" >&2; return; }
  rm -rf "$work"
}
trap bench_cleanup EXIT

# Nothing but the loopback relay is reached.
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY
export NO_PROXY=127.0.0.1

bench_fail() {
  echo "bench/$bench_name: $*" >&2
  exit 1
}

bench_build() {
  scripts/install-deps
  local log="$work/build.log"
  { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DFERRYLO_BENCH=ON &&
    cmake --build "$build" -j "${JOBS:-$(nproc)}" --target "$@"; } \
    >"$log" 2>&1 || { cat "$log" >&2; bench_fail "the Release build failed"; }
  cli=${BENCH_CLI:-$PWD/$build/ferrylo-cli}
  relay_bin="$PWD/$build/tests/ferrylo-test-relay"
  bench_relay_bin="$PWD/$build/bench/ferrylo-bench-relay"
}

# Waits for the "listening <base url>" line of the relay just started (its lines in
# $work/${1:-relay}.out) and sets `base` to it.
bench_relay_started() {
  local out="$work/${1:-relay}.out" _
  for _ in $(seq 200); do
    grep -q '^listening ' "$out" 2>/dev/null && break
    sleep 0.05
  done
  base=$(sed -n 's/^listening //p' "$out")
  [ -n "$base" ] || bench_fail "the relay did not start"
}

bench_start_relay() {
  "$relay_bin" --port 0 "$@" >"$work/relay.out" &
  relay_pid=$!
  bench_relay_started
}

bench_start_bench_relay() {
  "$bench_relay_bin" "$@" >"$work/relay.out" &
  relay_pid=$!
  bench_relay_started
}

bench_start_named_relay() {
  local name=$1 saved=${base:-}
  shift
  "$bench_relay_bin" "$@" >"$work/$name.out" &
  named_relay_pids+=($!)
  bench_relay_started "$name"
  local -n named_base="${name}_base"
  named_base=$base
  base=$saved
}

bench_stop_relay() {
  [ -n "$relay_pid" ] || return 0
  kill "$relay_pid" 2>/dev/null || true
  wait "$relay_pid" 2>/dev/null || true
  relay_pid=""
}

# A profile's environment: bench_profile NAME sets the array profile_NAME.
bench_profile() {
  mkdir -p "$work/$1"
  local -n env_ref="profile_$1"
  env_ref=(env HOME="$work/$1" XDG_DATA_HOME="$work/$1/data" XDG_CONFIG_HOME="$work/$1/config"
    FERRYLO_API_BASE_URL="${base:-http://127.0.0.1:9}" FERRYLO_NO_INTRO=1 NO_COLOR=1 TZ=UTC)
}

bench_time() {
  local name=$1
  shift
  local start end status=0 load
  read -r load _ </proc/loadavg
  start=${EPOCHREALTIME/[.,]/}
  /usr/bin/time -v -o "$work/$name.time" "$@" || status=$?
  end=${EPOCHREALTIME/[.,]/}
  # /usr/bin/time gives wall time in hundredths; short commands need better.
  echo "Precise wall seconds: $((end - start))e-6" >>"$work/$name.time"
  echo "Load average at start: $load" >>"$work/$name.time"
  return $status
}

bench_alternate() {
  local runs=$1 i f
  shift
  for ((i = 1; i <= runs; i++)); do
    bench_run_index=$i
    for f in "$@"; do "$f"; done
  done
}

# One figure of one /usr/bin/time -v file.
bench_field() {
  case $2 in
    wall)
      sed -n 's/^Precise wall seconds: //p' "$1" | awk '{ printf "%.6f\n", $1 + 0 }'
      ;;
    cpu)
      awk -F': ' '/User time \(seconds\)|System time \(seconds\)/ { s += $2 } END { printf "%.4f\n", s }' "$1"
      ;;
    rss_mib)
      sed -n 's/.*Maximum resident set size (kbytes): //p' "$1" | awk '{ printf "%.1f\n", $1 / 1024 }'
      ;;
    load)
      sed -n 's/^Load average at start: //p' "$1"
      ;;
    *) bench_fail "unknown field $2" ;;
  esac
}

bench_median_of() {
  local f
  for f in "$work/$1".*.time; do bench_field "$f" "$2"; done | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) exit 1; printf "%.6f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

bench_range_of() {
  local f
  for f in "$work/$1".*.time; do bench_field "$f" "$2"; done | sort -g |
    awk 'NR == 1 { lo = $1 } { hi = $1 } END { if (NR == 0) exit 1; printf "%.2f-%.2f", lo, hi }'
}

bench_load_summary() {
  local a f
  for a in "$@"; do
    for f in "$work/$a".*.time; do bench_field "$f" load; done
  done | sort -g | awk -v cores="$(nproc)" '{ v[NR] = $1 } END {
    if (NR == 0) exit 1
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "load average %.2f (%g-%g) on %d cores", m, v[1], v[NR], cores
  }'
}

bench_ratio_line() {
  awk -v label="$1" -v o="$2" -v r="$3" -v t="$4" -v unit="$5" 'BEGIN {
    ratio = r > 0 ? o / r : 0
    printf "%-18s ours %.3f %s, reference %.3f %s, ratio %.2fx (target at most %sx: %s)\n",
      label, o, unit, r, unit, ratio, t, ratio <= t ? "met" : "missed"
  }'
}

# The same without a target: "LABEL ours X, reference Y, ratio Zx".
bench_compare_line() {
  awk -v label="$1" -v o="$2" -v r="$3" -v unit="$4" 'BEGIN {
    printf "%-18s ours %.3f %s, reference %.3f %s, ratio %.2fx\n", label, o, unit, r, unit, (r > 0 ? o / r : 0)
  }'
}

bench_limit_line() {
  awk -v label="$1" -v v="$2" -v l="$3" -v unit="$4" 'BEGIN {
    printf "%-18s %.1f %s (target under %s %s: %s)\n", label, v, unit, l, unit, v < l ? "met" : "missed"
  }'
}

# Busy loops that end by themselves after an hour at the latest, so a killed benchmark leaves
# none running for long.
bench_load_start() {
  local n=${1:-$(($(nproc) - 1))} i
  for ((i = 0; i < n; i++)); do
    timeout 3600 sh -c 'while :; do :; done' &
    bench_load_pids+=($!)
  done
}

bench_load_stop() {
  local pid
  for pid in "${bench_load_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${bench_load_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  bench_load_pids=()
}
