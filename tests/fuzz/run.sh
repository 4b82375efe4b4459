#!/usr/bin/env bash
# Runs every fuzz target that tests/fuzz/build.sh built, all at once, each for SECONDS (default
# 30) over its seeds and its own corpus. New inputs go to OUT_DIR/corpus/TARGET, kept between
# runs, and a crashing input to OUT_DIR/artifacts/; nothing is written in the source tree.
# Fails when a target crashed, leaked, hit an undefined operation, a time-out or a broken
# invariant, after printing that target's log. Fuzzing for longer is the same with more time:
#
#   tests/fuzz/run.sh 1800                       (half an hour for each target)
#   tests/fuzz/run.sh 600 build/fuzz json_reader (one target)
#
# A crash is reproduced by running the target on the artifact alone:
#   build/fuzz/json_reader_fuzz build/fuzz/artifacts/json_reader-crash-...
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-30}
out=${2:-$root/build/fuzz}
shift $(($# < 2 ? $# : 2))

# Target, input length limit (what the reader sees in practice, or enough to reach every
# state), seconds one input may take, dictionary. The readers of relay answers take inputs large
# enough, and have a limit short enough, that a reading whose time grows faster than its input
# fails the run: their seeds include such inputs (tests/fuzz/make_seeds.cc), which take a small
# part of the limit when the reading is linear, under the sanitizers and beside the other targets.
all=(
  bundle_reader:65536:10:bundle_reader.dict
  relay_answer:524288:10:relay_answer.dict
  json_reader:1048576:10:json_reader.dict
  key_decoder:4096:10:terminal_input.dict
  line_editor:4096:10:terminal_input.dict
  codecs:1024:10:
)
wanted=("$@")

# Reports name functions and lines; addr2line stands in for a missing llvm-symbolizer.
symbolizer=$(command -v llvm-symbolizer-16 || command -v addr2line || true)
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}external_symbolizer_path=$symbolizer
export UBSAN_OPTIONS=${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1:external_symbolizer_path=$symbolizer

mkdir -p "$out/artifacts"
names=()
pids=()
for entry in "${all[@]}"; do
  IFS=: read -r name max_len timeout dict <<<"$entry"
  if ((${#wanted[@]} > 0)) && [[ ! " ${wanted[*]} " =~ " $name " ]]; then continue; fi
  mkdir -p "$out/corpus/$name"
  args=(-max_total_time="$seconds" -max_len="$max_len" -timeout="$timeout" -rss_limit_mb=2048
    -print_final_stats=1 -artifact_prefix="$out/artifacts/$name-")
  [[ -n $dict ]] && args+=(-dict="$root/tests/fuzz/$dict")
  "$out/${name}_fuzz" "${args[@]}" "$out/corpus/$name" "$out/seeds/$name" \
    >"$out/$name.log" 2>&1 &
  names+=("$name")
  pids+=($!)
done

failed=0
for i in "${!pids[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$name.log")
    echo "fuzz $name: ${runs:-?} inputs in ${seconds} s, nothing found"
  else
    echo "fuzz $name found a fault; its log ($out/$name.log):" >&2
    cat "$out/$name.log" >&2
    failed=1
  fi
done
exit "$failed"
