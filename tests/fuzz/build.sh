#!/usr/bin/env bash
# Builds the libFuzzer target of the conversation bundle reader, and its seed corpus.
# Not part of the test build: it needs a clang whose C++ library has std::expected (clang and
# libc++ 16 or newer; on Debian 12 `scripts/install-deps --fuzz` installs them).
#
#   tests/fuzz/build.sh [OUT_DIR]          (default: build/fuzz)
#   OUT_DIR/bundle_reader_fuzz -max_len=65536 -max_total_time=300 \
#     -dict=tests/fuzz/bundle_reader.dict OUT_DIR/corpus OUT_DIR/seeds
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

mkdir -p "$out/obj" "$out/corpus"
# The project's sources again, with libc++ (fmt header-only, so no libstdc++ build of it).
flags=(-std=c++2b -stdlib=libc++ -O1 -g -fno-omit-frame-pointer -DFMT_HEADER_ONLY
  -I"$root/src" $(pkg-config --cflags libzip libutf8proc))
libs=($(pkg-config --libs libzip libutf8proc) -lcrypto)
sources=("$root"/src/util/*.cc "$root"/src/platform/fs.cc "$root"/src/platform/os_error.cc
  "$root"/src/storage/bundle_*.cc)

objects=()
pids=()
for src in "${sources[@]}" "$root/tests/fuzz/bundle_reader_fuzz.cc"; do
  obj="$out/obj/$(basename "${src%.cc}").o"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link,address,undefined -c "$src" -o "$obj" &
  pids+=($!)
  objects+=("$obj")
done
for pid in "${pids[@]}"; do wait "$pid"; done
# Debian's libFuzzer runtime is built on libstdc++, which lives beside libc++ in the binary.
"$cxx" "${flags[@]}" -fsanitize=fuzzer,address,undefined "${objects[@]}" "${libs[@]}" -l:libstdc++.so.6 \
  -o "$out/bundle_reader_fuzz"

# The seed writer needs no fuzzer instrumentation, only the same objects.
lib_objects=("${objects[@]:0:${#objects[@]}-1}")
"$cxx" "${flags[@]}" -fsanitize=address,undefined "$root/tests/fuzz/make_seeds.cc" \
  "${lib_objects[@]}" "${libs[@]}" -o "$out/make_seeds"
rm -rf "$out/seeds"
"$out/make_seeds" "$out/seeds"
echo "built $out/bundle_reader_fuzz; seeds in $out/seeds"
