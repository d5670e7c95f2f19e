#!/usr/bin/env bash
# Developer entry point.
#   ./dev.sh run     build, then run the main job (the demo)
#   ./dev.sh test    build both targets and run every test (Linux natively and
#                    under ASan/UBSan, the threaded tests under TSan, Windows
#                    under Wine in a fresh prefix)
#   ./dev.sh build [linux|linux-asan|linux-tsan|windows]   configure and build one preset
#   ./dev.sh bench   build and run the benchmarks (Linux target)
#   ./dev.sh report IN.wav [--loopback REF.wav] [--setting FILE.reg]
#                    the mode effect over a recording of your own, with the
#                    demo's report (through the DLL under Wine when the
#                    Windows build exists, else the engine tool)
# Installs the Debian packages it needs when they are missing (as root).
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)

PACKAGES=(cmake ninja-build g++ pkg-config mingw-w64 g++-mingw-w64-x86-64-posix mingw-w64-tools
  wine wine64 libwine-dev libeigen3-dev googletest libgtest-dev libgmock-dev libbenchmark-dev libsndfile1-dev
  sox espeak-ng python3 util-linux pulseaudio
  libzita-resampler-dev libspeexdsp-dev libsamplerate0-dev libsoxr-dev
  libwebrtc-audio-processing-dev python3-numpy python3-scipy python3-matplotlib)

ensure_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
      echo "dev.sh: these Debian packages are missing and installing them needs root: ${missing[*]}" >&2
      exit 1
    fi
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

jobs() { nproc 2>/dev/null || echo 2; }

# Configures and builds one preset: what its build preset names, or only the
# targets given after the preset. The compiler's output goes to a log that is
# shown only when the build fails.
build() {
  local preset=$1 log
  shift
  local targets=()
  if (($#)); then targets=(--target "$@"); fi
  mkdir -p "$ROOT/build"
  log="$ROOT/build/$preset-build.log"
  echo "building $preset${1:+ ($*)} (log: build/$preset-build.log)"
  if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j "$(jobs)" "${targets[@]}"; } >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "dev.sh: the $preset build failed; see build/$preset-build.log" >&2
    exit 1
  fi
}

# A fresh Wine prefix in a temporary folder for this run of the tests, with
# its server and Wine's own services kept running until the script ends.
# Started here, away from the test runner's output, they spare every test
# process the server's start, and the runner does not wait on services that a
# test's process would otherwise have started with the runner's output pipe
# still open.
fresh_wineprefix() {
  WINE_TMP=$(mktemp -d /tmp/tessaro-wine.XXXXXX)
  export WINEPREFIX=$WINE_TMP/prefix WINEDEBUG=-all
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w 2>/dev/null || true
  wineserver -p </dev/null >/dev/null 2>&1 || true
  wineboot </dev/null >/dev/null 2>&1 || true
}

PASSED=0
FAILED=0
SUMMARY=()
# Runs one preset's CTest suite and adds its test cases to the counts. On
# Linux each CTest test is one GoogleTest case. The Windows suite runs each
# test executable as one CTest test (one Wine process for all its cases), so
# its cases are counted from the GoogleTest results the executables write:
# every case that ran, a failed one as failed, and an executable that CTest
# failed without a failed case in its results (a crash, a time-out, no
# results) as one failed case more.
run_ctest() {
  local preset=$1 log results=
  log=$(mktemp)
  if [ "$preset" = windows ]; then
    results=$ROOT/build/windows/test-results
    rm -rf "$results"
  fi
  set +e
  ctest --preset "$preset" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  set -e
  local total failed note=
  if [ -n "$results" ]; then
    read -r total failed note < <(count_gtest_results "$results" "$log") || true
    if [ "${total:-0}" -eq 0 ]; then total=1; failed=1; note="no GoogleTest results in build/windows/test-results"; fi
  else
    total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -1)
    failed=$(sed -n 's/.*, \([0-9]*\) tests failed out of.*/\1/p' "$log" | tail -1)
  fi
  total=${total:-0}
  failed=${failed:-0}
  if [ "$rc" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
  PASSED=$((PASSED + total - failed))
  FAILED=$((FAILED + failed))
  SUMMARY+=("$preset: $total test cases, $failed failed${note:+ ($note)}")
  rm -f "$log"
}

# Prints "CASES FAILED NOTE" for the GoogleTest XML results in folder $1,
# given the CTest log $2 (whose list of failed tests names the executables).
count_gtest_results() {
  python3 - "$1" "$2" <<'PY'
import glob, os, re, sys
import xml.etree.ElementTree as ET

results, log = sys.argv[1], sys.argv[2]
text = open(log, errors="replace").read()
failed_listed = set()
if "The following tests FAILED:" in text:
    tail = text.split("The following tests FAILED:", 1)[1]
    failed_listed = set(re.findall(r"^\s*\d+ - (\S+) \(", tail, re.M))
cases = failed = executables = 0
with_failed_case = set()
failed_cases = []
for path in sorted(glob.glob(os.path.join(results, "*.xml"))):
    name = os.path.basename(path)[:-4]
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError:
        continue
    executables += 1
    for case in root.iter("testcase"):
        if case.get("status") != "run":
            continue
        cases += 1
        if case.find("failure") is not None or case.find("error") is not None:
            failed += 1
            with_failed_case.add(name)
            failed_cases.append(f"{case.get('classname')}.{case.get('name')}")
unexplained = failed_listed - with_failed_case
cases += len(unexplained)
failed += len(unexplained)
note = f"counted from the GoogleTest results of {executables} executables"
if failed_cases:
    note += "; failed: " + " ".join(failed_cases)
if unexplained:
    note += "; failed without results: " + " ".join(sorted(unexplained))
print(cases, failed, note)
PY
}

cmd=${1:-}
case "$cmd" in
  build)
    ensure_packages
    build "${2:-linux}"
    ;;
  test)
    ensure_packages
    # Only what the tests build and run: the benchmarks and their peer
    # libraries are left to ./dev.sh bench. The TSan build preset names its
    # tests itself.
    build linux tessaro_test_programs
    build linux-asan tessaro_test_programs
    build linux-tsan
    build windows tessaro_test_programs
    fresh_wineprefix
    trap 'wineserver -k 2>/dev/null || true; rm -rf "$WINE_TMP"' EXIT
    run_ctest linux
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest linux-asan
    TSAN_OPTIONS=halt_on_error=1 run_ctest linux-tsan
    run_ctest windows
    echo
    printf '%s\n' "${SUMMARY[@]}"
    echo "all targets: $PASSED passed, $FAILED failed"
    [ "$FAILED" -eq 0 ]
    ;;
  run)
    ensure_packages
    build linux
    build windows
    "$ROOT/tools/demo/run_demo.sh"
    ;;
  report)
    shift
    "$ROOT/tools/report/run_report.sh" --check-only "$@"
    ensure_packages
    build linux
    "$ROOT/tools/report/run_report.sh" "$@"
    ;;
  bench)
    ensure_packages
    build linux
    # Cost benchmarks first, then the quality benchmarks on their scenes
    # (generated once into build/scenes/), then the product path through the
    # engine tool and, where the Windows build exists, the DLL under Wine.
    for b in engine_bench resampler_bench pipeline_bench echo_canceller_bench echo_delay_estimator_bench; do
      "$ROOT/build/linux/bench/$b"
    done
    "$ROOT/bench/echo_quality.sh" "$ROOT/build/linux"
    "$ROOT/bench/array_quality.sh" "$ROOT/build/linux"
    "$ROOT/bench/product_quality.sh" "$ROOT/build/linux" "$ROOT/build/windows"
    ;;
  *)
    echo "usage: ./dev.sh run | test | build [linux|linux-asan|windows] | bench" \
      "| report IN.wav [--loopback REF.wav] [--setting FILE.reg]" >&2
    exit 2
    ;;
esac
