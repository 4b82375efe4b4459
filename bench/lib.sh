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
#                                    the 1-minute load average as it starts and the busy
#                                    processes beside it; a leading `env VAR=VALUE...` (a
#                                    profile) is applied, not timed
#   bench_alternate RUNS F...        call the functions F in turn, RUNS rounds, with
#                                    bench_run_index set to the round (1 to RUNS)
#   bench_median_of A FIELD          median over A's runs of FIELD: wall, cpu, rss_mib, load,
#                                    busy, or one the benchmark appended to the files as
#                                    "FIELD: value"
#   bench_range_of A FIELD           "min-max" of the same
#   bench_load_summary A...          "load average M (min-max) on N cores" over the runs of A...
#   bench_ratio_line LABEL OURS REF TARGET UNIT
#                                    "LABEL ours X, reference Y, ratio Zx (target at most T: met)"
#   bench_compare_line LABEL OURS REF UNIT
#                                    the same without a target
#   bench_limit_line LABEL VALUE LIMIT UNIT
#                                    "LABEL X UNIT (target under LIMIT UNIT: met)"
#   bench_check_line LABEL VALUE EXPECTED UNIT
#                                    "LABEL UNIT X (target UNIT EXPECTED: met)", for an outcome
#                                    (an exit status, say) rather than an amount
#   bench_load_start [N]             N CPU-busy processes (default: one per core but one) until
#                                    bench_load_stop or the end of the script
#   bench_load_stop
#
# Quick runs and the rows that bench/all gathers:
#   BENCH_QUICK=1                    small sizes and few runs, for a run of every benchmark in a
#                                    few minutes (bench/all --quick sets it)
#   bench_pick FULL QUICK            prints QUICK under BENCH_QUICK, else FULL
#   BENCH_ROWS=FILE                  each line helper also appends its figures to FILE as one
#                                    tab-separated row: benchmark, label, ours, reference, unit,
#                                    target kind (ratio, limit, equal or none), target, load, busy
#                                    processes. A label indented with spaces is a figure of the
#                                    line above: its row is labelled with that line's label first.
#   bench_rows_load A...             the rows that follow ran under the load of A's runs (the
#                                    median of their loads at start and the most busy processes
#                                    beside any); until it is called, of every run so far; with
#                                    no run timed by bench_time, the load as the line is printed

build=${BUILD_DIR:-build/release}
bench_name=$(basename "$0")
bench_row_parent=""
bench_row_runs=()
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
  # bench/all builds every target once before it starts the benchmarks.
  if [ -z "${BENCH_BUILT:-}" ]; then
    scripts/install-deps
    local log="$work/build.log"
    { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DFERRYLO_BENCH=ON &&
      cmake --build "$build" -j "${JOBS:-$(nproc)}" --target "$@"; } \
      >"$log" 2>&1 || { cat "$log" >&2; bench_fail "the Release build failed"; }
  fi
  cli=${BENCH_CLI:-$PWD/$build/ferrylo-cli}
  relay_bin="$PWD/$build/tests/ferrylo-test-relay"
  bench_relay_bin="$PWD/$build/bench/ferrylo-bench-relay"
}

# Waits for the "listening <base url>" line of the relay just started (its lines in
# $work/${1:-relay}.out, its process $2) and sets `base` to it. A relay that loads a large answer
# on a loaded machine may take a while; one that ended is not waited for.
bench_relay_started() {
  local out="$work/${1:-relay}.out" pid=$2 _
  for _ in $(seq 1200); do
    grep -q '^listening ' "$out" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  base=$(sed -n 's/^listening //p' "$out")
  [ -n "$base" ] || bench_fail "the relay did not start"
}

bench_start_relay() {
  "$relay_bin" --port 0 "$@" >"$work/relay.out" &
  relay_pid=$!
  bench_relay_started relay "$relay_pid"
}

bench_start_bench_relay() {
  "$bench_relay_bin" "$@" >"$work/relay.out" &
  relay_pid=$!
  bench_relay_started relay "$relay_pid"
}

bench_start_named_relay() {
  local name=$1 saved=${base:-}
  shift
  "$bench_relay_bin" "$@" >"$work/$name.out" &
  named_relay_pids+=($!)
  bench_relay_started "$name" "$!"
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
  # A profile's `env VAR=VALUE...` is applied here rather than run: the exec of env is the
  # harness's cost, which the reference commands do not pay.
  local vars=()
  if [ "${1:-}" = env ]; then
    shift
    while [[ ${1:-} == [A-Za-z_]*=* ]]; do
      vars+=("$1")
      shift
    done
  fi
  local status=0
  (
    [ ${#vars[@]} -eq 0 ] || export "${vars[@]}"
    read -r load _ </proc/loadavg
    start=${EPOCHREALTIME/[.,]/}
    status=0
    /usr/bin/time -v -o "$work/$name.time" "$@" || status=$?
    end=${EPOCHREALTIME/[.,]/}
    # /usr/bin/time gives wall time in hundredths; short commands need better.
    echo "Precise wall seconds: $((end - start))e-6" >>"$work/$name.time"
    echo "Load average at start: $load" >>"$work/$name.time"
    echo "Busy processes beside: ${#bench_load_pids[@]}" >>"$work/$name.time"
    exit $status
  ) || status=$?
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
    busy)
      sed -n 's/^Busy processes beside: //p' "$1"
      ;;
    *)
      # A figure the benchmark appended to the file itself, as "FIELD: value".
      local value
      value=$(awk -v key="$2: " 'index($0, key) == 1 { print substr($0, length(key) + 1) }' "$1")
      [ -n "$value" ] || bench_fail "no field $2 in $1"
      echo "$value"
      ;;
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

bench_pick() {
  if [ -n "${BENCH_QUICK:-}" ]; then echo "$2"; else echo "$1"; fi
}

bench_rows_load() {
  bench_row_runs=("$@")
}

# The load of the runs named by bench_rows_load: "MEDIAN<TAB>BUSY".
bench_row_load() {
  local files=() a
  if [ ${#bench_row_runs[@]} -eq 0 ]; then
    files=("$work"/*.time)
  else
    for a in "${bench_row_runs[@]}"; do files+=("$work/$a.time" "$work/$a".*.time); done
  fi
  local f
  for f in "${files[@]}"; do
    [ -f "$f" ] || continue
    printf '%s %s\n' "$(bench_field "$f" load)" "$(sed -n 's/^Busy processes beside: //p' "$f")"
  done | sort -g | awk -v now="$(cut -d' ' -f1 /proc/loadavg)" -v busy="${#bench_load_pids[@]}" '
  { v[NR] = $1; if ($2 + 0 > busy) busy = $2 + 0 } END {
    # Runs not timed by bench_time: the load as the figures are printed.
    if (NR == 0) { printf "%s\t%d", now, busy; exit }
    printf "%.2f\t%d", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, busy
  }'
}

# bench_row LABEL OURS REF UNIT KIND TARGET: one row for bench/all.
bench_row() {
  [ -n "${BENCH_ROWS:-}" ] || return 0
  local label=$1
  if [[ $label == " "* ]]; then
    label="$bench_row_parent ${label#"${label%%[! ]*}"}"
  else
    bench_row_parent=$label
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$bench_name" "$label" "$2" "$3" "$4" "$5" "$6" \
    "$(bench_row_load)" >>"$BENCH_ROWS"
}

bench_ratio_line() {
  bench_row "$1" "$2" "$3" "$5" ratio "$4"
  awk -v label="$1" -v o="$2" -v r="$3" -v t="$4" -v unit="$5" 'BEGIN {
    ratio = r > 0 ? o / r : 0
    printf "%-18s ours %.3f %s, reference %.3f %s, ratio %.2fx (target at most %sx: %s)\n",
      label, o, unit, r, unit, ratio, t, ratio <= t ? "met" : "missed"
  }'
}

# The same without a target: "LABEL ours X, reference Y, ratio Zx".
bench_compare_line() {
  bench_row "$1" "$2" "$3" "$4" none ""
  awk -v label="$1" -v o="$2" -v r="$3" -v unit="$4" 'BEGIN {
    printf "%-18s ours %.3f %s, reference %.3f %s, ratio %.2fx\n", label, o, unit, r, unit, (r > 0 ? o / r : 0)
  }'
}

bench_limit_line() {
  bench_row "$1" "$2" "" "$4" limit "$3"
  awk -v label="$1" -v v="$2" -v l="$3" -v unit="$4" 'BEGIN {
    printf "%-18s %.1f %s (target under %s %s: %s)\n", label, v, unit, l, unit, v < l ? "met" : "missed"
  }'
}

bench_check_line() {
  bench_row "$1" "$2" "" "$4" equal "$3"
  awk -v label="$1" -v v="$2" -v e="$3" -v unit="$4" 'BEGIN {
    printf "%-18s %s %s (target %s %s: %s)\n", label, unit, v, unit, e, v == e ? "met" : "missed"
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
