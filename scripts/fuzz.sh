#!/usr/bin/env bash
# Builds the libFuzzer target of the formula parser with clang, AddressSanitizer
# and UndefinedBehaviorSanitizer in its own build directory, then fuzzes it for
# a bounded time. Usage: scripts/fuzz.sh [seconds, default 60] [extra libFuzzer flags]
# Needs clang and libclang-rt-14-dev (Debian). A crash leaves its input in
# build-fuzz/fuzz/ and makes the script fail.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
seconds="${1:-60}"
shift || true
build_dir="${KAVIX_FUZZ_BUILD_DIR:-$root/build-fuzz}"

cmake="$root/.venv/bin/cmake"
ninja="$root/.venv/bin/ninja"
[ -x "$cmake" ] || cmake="$(command -v cmake)"
[ -x "$ninja" ] || ninja="$(command -v ninja)"
cxx="${KAVIX_FUZZ_CXX:-$(command -v clang++ || command -v clang++-14)}"

if [ ! -f "$build_dir/build.ninja" ]; then
  "$cmake" -S "$root" -B "$build_dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKAVIX_BUILD_FUZZ=ON -DKAVIX_SANITIZE=ON \
    -DKAVIX_BUILD_TESTS=OFF -DKAVIX_BUILD_BENCH=OFF -DKAVIX_BUILD_PYTHON=OFF
fi
"$cmake" --build "$build_dir" --target parser_fuzz

# New inputs go to a working corpus in the build directory; the checked-in
# seeds are read only.
work_corpus="$build_dir/corpus/parser"
mkdir -p "$work_corpus"
cd "$build_dir/fuzz"
# Interned names live for the whole process by design, so leak reports are off.
ASAN_OPTIONS="detect_leaks=0:${ASAN_OPTIONS:-}" ./parser_fuzz \
  -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=4096 \
  -dict="$root/fuzz/formula.dict" -print_final_stats=1 "$@" \
  "$work_corpus" "$root/fuzz/corpus/parser"
