#!/usr/bin/env bash
# Builds the libFuzzer targets of the readers of outside input (the conversation bundle reader,
# the relay's answers) and their seed corpora.
# It needs a clang whose C++ library has std::expected (clang and libc++ 16 or newer; on
# Debian 12 `scripts/install-deps --fuzz` installs them). scripts/test builds the targets and
# runs each over its seeds, so they cannot rot unseen; fuzzing itself is run by hand:
#
#   tests/fuzz/build.sh [OUT_DIR]          (default: build/fuzz)
#   OUT_DIR/bundle_reader_fuzz -max_len=65536 -max_total_time=300 \
#     -dict=tests/fuzz/bundle_reader.dict OUT_DIR/corpus OUT_DIR/seeds
#   OUT_DIR/relay_answer_fuzz -max_len=16384 -max_total_time=300 \
#     -dict=tests/fuzz/relay_answer.dict OUT_DIR/relay_corpus OUT_DIR/relay_seeds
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

mkdir -p "$out/obj" "$out/corpus" "$out/relay_corpus"
# The project's sources again, with libc++ (fmt header-only, so no libstdc++ build of it).
flags=(-std=c++2b -stdlib=libc++ -O1 -g -fno-omit-frame-pointer -DFMT_HEADER_ONLY
  -I"$root/src" $(pkg-config --cflags libzip libutf8proc))
libs=($(pkg-config --libs libzip libutf8proc) -lcrypto)
sources=("$root"/src/util/*.cc "$root"/src/platform/fs.cc "$root"/src/platform/os_error.cc
  "$root"/src/storage/bundle_{manifest,paths,reader,writer,zip}.cc "$root"/src/model/*.cc
  "$root"/src/relay/answer_records.cc)
targets=(bundle_reader_fuzz relay_answer_fuzz)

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
lib_objects=("${objects[@]}")
pids=()
# Debian's libFuzzer runtime is built on libstdc++, which lives beside libc++ in the binary.
for target in "${targets[@]}"; do
  "$cxx" "${flags[@]}" -fsanitize=fuzzer,address,undefined "$root/tests/fuzz/$target.cc" \
    "${lib_objects[@]}" "${libs[@]}" -l:libstdc++.so.6 -o "$out/$target" &
  pids+=($!)
done

# The seed writer needs no fuzzer instrumentation, only the same objects.
"$cxx" "${flags[@]}" -fsanitize=address,undefined "$root/tests/fuzz/make_seeds.cc" \
  "${lib_objects[@]}" "${libs[@]}" -o "$out/make_seeds"
for pid in "${pids[@]}"; do wait "$pid"; done
rm -rf "$out/seeds"
"$out/make_seeds" "$out/seeds"
rm -rf "$out/relay_seeds"
cp -r "$root/tests/fuzz/relay_seeds" "$out/relay_seeds"
echo "built ${targets[*]} in $out; seeds in $out/seeds and $out/relay_seeds"
