#!/usr/bin/env bash
# kcalib: set up, build and run on a Debian machine.
#   ./run.sh demo    render sample plates, calibrate them, write pictures to out/
#   ./run.sh test    build and run every test, then the library's suites under ASan+UBSan (CI)
#   ./run.sh bench   speed and accuracy benchmarks against OpenCV (installs libopencv-dev)
#   ./run.sh fuzz [SECONDS]   libFuzzer targets over every loader and both services' image entry points
#   ./run.sh asan    the library's suites under AddressSanitizer + UndefinedBehaviorSanitizer
#   ./run.sh tsan    the concurrency tests under ThreadSanitizer
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
jobs=${KCALIB_JOBS:-2}

base_pkgs=(cmake ninja-build g++ pkg-config libeigen3-dev libstb-dev nlohmann-json3-dev libcli11-dev libzxing-dev
           libgtest-dev libbenchmark-dev)

# Installs the Debian packages that are missing; does nothing (and nothing slow) when all are there.
ensure_pkgs() {
  local missing=()
  for p in "$@"; do dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
}

# Printable targets are written through cairo with DataMatrix symbols from libdmtx's encoder;
# the tests read the symbols back with zxing-cpp, rasterise the targets with poppler-utils and
# load the diagnostics report in a headless chromium.
base_pkgs+=(libcairo2-dev libdmtx-dev libzxing-dev)
test_pkgs=(poppler-utils chromium)

configure() {  # build-dir, extra cmake args...
  local dir=$1; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  else
    cmake "$dir" "$@" >/dev/null
  fi
}

# The library's suites (toolkit_tests, cal_tests: every unit and end-to-end test of both
# services) again under AddressSanitizer + UndefinedBehaviorSanitizer; any finding fails.
# The tool's, Python and packaging tests stay out: they run the library through the tool
# or the Python module, which would need sanitized builds of their own, and CI time.
run_asan() {
  configure build-asan -DKCALIB_SANITIZE=ON -DKCALIB_BUILD_TOOL=OFF -DKCALIB_BUILD_PYTHON=OFF
  cmake --build build-asan -j "$jobs" --target toolkit_tests cal_tests
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 1200 -E '^Packaging[.]'
}

cmd=${1:-}
case "$cmd" in
  demo)
    ensure_pkgs "${base_pkgs[@]}"
    configure build -DKCALIB_WERROR=ON
    cmake --build build -j "$jobs" --target kcalib_tool
    exec "$root/tools/kcalib/demo.sh" "$root/build/tools/kcalib/kcalib" "$root/out"
    ;;
  test)
    # clang-format for the formatting check (KCALIB_FORMAT_CHECK); Python, numpy, pybind11 and
    # pytest for the Python module and its tests.
    ensure_pkgs "${base_pkgs[@]}" clang-format python3-dev python3-numpy pybind11-dev python3-pytest
    configure build -DKCALIB_WERROR=ON -DKCALIB_FORMAT_CHECK=ON
    cmake --build build -j "$jobs"
    ensure_pkgs "${test_pkgs[@]}"
    ctest --test-dir build -j "$jobs" --output-on-failure --timeout 600
    run_asan
    ;;
  asan)
    ensure_pkgs "${base_pkgs[@]}"
    run_asan
    ;;
  tsan)
    ensure_pkgs "${base_pkgs[@]}"
    configure build-tsan -DKCALIB_TSAN=ON -DKCALIB_BUILD_TOOL=OFF -DKCALIB_BUILD_PYTHON=OFF
    cmake --build build-tsan -j "$jobs" --target cal_tests
    ctest --test-dir build-tsan -j "$jobs" --output-on-failure --timeout 1200 -R 'Concurrency'
    ;;
  bench)
    ensure_pkgs "${base_pkgs[@]}" libopencv-dev
    configure build-bench -DKCALIB_BUILD_BENCH=ON -DKCALIB_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
    cmake --build build-bench -j "$jobs"
    build-bench/bench/kernels_bench
    build-bench/bench/grid_bench "${@:2}"
    build-bench/bench/checker_bench "${@:2}"
    ;;
  fuzz)
    ensure_pkgs "${base_pkgs[@]}" clang libclang-rt-14-dev
    configure build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DKCALIB_BUILD_FUZZ=ON -DKCALIB_BUILD_TESTS=OFF \
      -DKCALIB_BUILD_TOOL=OFF
    cmake --build build-fuzz -j "$jobs"
    secs=${2:-60}
    mkdir -p build-fuzz/seeds build-fuzz/corpus
    build-fuzz/fuzz/make_seeds build-fuzz/seeds
    for f in build-fuzz/fuzz/fuzz_*; do
      [ -x "$f" ] || continue
      name=$(basename "$f")
      mkdir -p "build-fuzz/corpus/$name"
      echo "== $name ($secs s)"
      "$f" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=1 "build-fuzz/corpus/$name" \
        build-fuzz/seeds 2>&1 | grep -E 'stat::number_of_executed_units|ERROR|SUMMARY|Done|crash-' || true
    done
    ;;
  *)
    echo "usage: ./run.sh demo|test|asan|tsan|bench|fuzz [seconds]" >&2
    exit 2
    ;;
esac
