#!/usr/bin/env bash
# Builds the libFuzzer targets of the readers of outside input, with AddressSanitizer and
# UndefinedBehaviorSanitizer, and their seed corpora:
#
#   bundle_reader  conversation bundles from a peer (the archive and its manifest)
#   relay_answer   the relay's answers: records, pull lists, error bodies, Retry-After, the
#                  first chunk
#   json_reader    the strict JSON reader: both parse entry points, every value stepped over
#   key_decoder    the dashboard's key decoder and key reader (raw terminal bytes)
#   line_editor    the prompt's line editor (raw terminal bytes)
#   codecs         Base64, the date reader, UTF-8 repair and peer file names
#
# It needs a clang whose C++ library has std::expected (clang and libc++ 16 or newer; on
# Debian 12 `scripts/install-deps --fuzz` installs them). Everything it makes goes under
# OUT_DIR: the targets, OUT_DIR/seeds/TARGET (made by make_seeds, plus the committed seeds of
# tests/fuzz/seeds/TARGET: crashes found before and valid relay answers). The targets are run
# by tests/fuzz/run.sh, which scripts/test calls for 30 seconds each:
#
#   tests/fuzz/build.sh [OUT_DIR]                (default: build/fuzz)
#   tests/fuzz/run.sh [SECONDS] [OUT_DIR]        (every target at once, SECONDS each)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build/fuzz}

cxx=""
for candidate in ${CXX:-} clang++-19 clang++-18 clang++-17 clang++-16 clang++; do
  command -v "$candidate" >/dev/null 2>&1 || continue
  if echo '#include <expected>
int main() { std::expected<int, int> e = 0; return *e; }' |
    "$candidate" -std=c++2b -stdlib=libc++ -x c++ - -o /dev/null 2>/dev/null; then
    cxx=$candidate
    break
  fi
done
if [[ -z $cxx ]]; then
  echo "no clang with libc++ and std::expected found; install clang-16 libclang-rt-16-dev" \
    "libc++-16-dev libc++abi-16-dev" >&2
  exit 1
fi
ar=$(command -v "llvm-ar-${cxx##*-}" || command -v ar)

mkdir -p "$out/obj"
# The project's sources again, with libc++ (fmt header-only, so no libstdc++ build of it). An
# undefined operation stops the run, as a memory fault does, so the fuzzer keeps the input.
flags=(-std=c++2b -stdlib=libc++ -O1 -g -fno-omit-frame-pointer -DFMT_HEADER_ONLY
  -fno-sanitize-recover=all -I"$root/src" $(pkg-config --cflags libzip libutf8proc))
libs=($(pkg-config --libs libzip libutf8proc) -lcrypto)
sources=("$root"/src/util/*.cc "$root"/src/platform/{fs,os_error,line_editor}.cc
  "$root"/src/storage/bundle_{manifest,paths,reader,writer,zip}.cc "$root"/src/model/*.cc
  "$root"/src/relay/{answer_records,failure_text,first_chunk,retry}.cc
  "$root"/src/tui/toolkit/key_decoder.cc)
targets=(bundle_reader relay_answer json_reader key_decoder line_editor codecs)

# At most as many compilers at once as there are cores; the first failure ends the build.
jobs=$(nproc)
running=0
objects=()
for src in "${sources[@]}"; do
  obj="$out/obj/$(basename "${src%.cc}").o"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link,address,undefined -c "$src" -o "$obj" &
  objects+=("$obj")
  if ((++running >= jobs)); then
    wait -n
    ((running--))
  fi
done
while ((running > 0)); do
  wait -n
  ((running--))
done
# An archive, so that each target links only the objects it uses.
rm -f "$out/obj/libferrylo_fuzz.a"
"$ar" rcs "$out/obj/libferrylo_fuzz.a" "${objects[@]}"
pids=()
# Debian's libFuzzer runtime is built on libstdc++, which lives beside libc++ in the binary.
for target in "${targets[@]}"; do
  "$cxx" "${flags[@]}" -fsanitize=fuzzer,address,undefined "$root/tests/fuzz/${target}_fuzz.cc" \
    "$out/obj/libferrylo_fuzz.a" "${libs[@]}" -l:libstdc++.so.6 -o "$out/${target}_fuzz" &
  pids+=($!)
done

# The seed writer needs no fuzzer instrumentation, only the same objects.
"$cxx" "${flags[@]}" -fsanitize=address,undefined "$root/tests/fuzz/make_seeds.cc" \
  "$out/obj/libferrylo_fuzz.a" "${libs[@]}" -o "$out/make_seeds"
for pid in "${pids[@]}"; do wait "$pid"; done
rm -rf "$out/seeds"
"$out/make_seeds" "$out/seeds"
for committed in "$root"/tests/fuzz/seeds/*/; do
  name=$(basename "$committed")
  mkdir -p "$out/seeds/$name"
  cp "$committed"* "$out/seeds/$name/"
done
echo "built ${targets[*]} in $out; seeds in $out/seeds"
