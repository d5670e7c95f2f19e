#!/usr/bin/env bash
# ./dev.sh report: the mode effect over a recording of the user's own, and
# the demo's report for it: the processing of the demo (the DLL under Wine
# when the Windows build exists, else the Linux engine tool; see
# tools/demo/effect_runner.sh), then the measures that need no scene
# components (tessaro-report recording) and report.png.
#   run_report.sh [--check-only] IN.wav [--loopback REF.wav] [--setting FILE.reg]
# --check-only checks the command line and the files, and stops.
# Results go to out/report/NAME/ (NAME: the input's file name without .wav).
#   TESSARO_BUILD_DIR          the Linux build to use (default: build/linux)
#   TESSARO_WINDOWS_BUILD_DIR  the Windows build to use (default: build/windows)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${TESSARO_BUILD_DIR:-$ROOT/build/linux}
REPORT=$BUILD/tools/report/tessaro-report
PYTHON=/usr/bin/python3
USAGE="usage: ./dev.sh report IN.wav [--loopback REF.wav] [--setting FILE.reg]"

fail() { echo "dev.sh report: $*" >&2; exit 1; }
usage() { echo "dev.sh report: $*" >&2; echo "$USAGE" >&2; exit 2; }

CHECK_ONLY=0
INPUT= REFERENCE= SETTING=$ROOT/settings/default.reg
while (($#)); do
  case $1 in
    --check-only) CHECK_ONLY=1 ;;
    --loopback|--setting)
      (($# >= 2)) || usage "option '$1' needs a file"
      [ "$1" = --loopback ] && REFERENCE=$2 || SETTING=$2
      shift ;;
    -h|--help) echo "$USAGE"; exit 0 ;;
    -*) usage "unknown option '$1'" ;;
    *) [ -z "$INPUT" ] || usage "more than one input file ('$INPUT', '$1')"; INPUT=$1 ;;
  esac
  shift
done
[ -n "$INPUT" ] || usage "no input file given"
for f in "$INPUT" ${REFERENCE:+"$REFERENCE"} "$SETTING"; do
  [ -e "$f" ] || fail "'$f' does not exist"
  [ -f "$f" ] && [ -r "$f" ] || fail "'$f' is not a readable file"
done
for f in "$INPUT" ${REFERENCE:+"$REFERENCE"}; do
  [ "$(head -c 4 "$f")" = RIFF ] && [ "$(head -c 12 "$f" | tail -c 4)" = WAVE ] ||
    fail "'$f' is not a WAV file (RIFF/WAVE)"
done
[ "$CHECK_ONLY" = 1 ] && exit 0

[ -x "$REPORT" ] || fail "$REPORT is missing; build the Linux target first (./dev.sh build linux)"
"$PYTHON" -c 'import numpy, scipy, matplotlib' 2>/dev/null ||
  fail "$PYTHON lacks numpy, scipy or matplotlib (Debian python3-numpy, python3-scipy, python3-matplotlib)"

# Absolute paths: the host under Wine reads them through drive Z:.
INPUT=$(realpath "$INPUT")
SETTING=$(realpath "$SETTING")
[ -n "$REFERENCE" ] && REFERENCE=$(realpath "$REFERENCE")
NAME=$(basename "$INPUT")
NAME=${NAME%.[wW][aA][vV]}
OUT=$ROOT/out/report/$NAME
mkdir -p "$OUT"

# shellcheck source=tools/demo/effect_runner.sh
. "$ROOT/tools/demo/effect_runner.sh"
runner_setup "$ROOT/out/report/wine-prefix"
runner_setting "$SETTING"
OUTPUT=$OUT/output.wav
runner_mfx "$INPUT" "$OUTPUT" "$REFERENCE" || fail "the mode effect could not process '$INPUT' (see the line above; it takes 16000, 44100 or 48000 Hz)"

ARGS=(--in "$INPUT" --output "$OUTPUT" --setting "$SETTING" --series "$OUT/levels.csv")
[ -n "$REFERENCE" ] && ARGS+=(--loopback "$REFERENCE")
"$REPORT" recording "${ARGS[@]}" >"$OUT/report.txt"
ERLE_TITLE="Echo reduction estimate over time: microphone 0 over output power while the reference plays, 0.5 s windows"
[ -n "$REFERENCE" ] || ERLE_TITLE="Echo reduction: not estimated (no --loopback reference given)"
"$PYTHON" "$ROOT/tools/report/plot_report.py" --series "$OUT/levels.csv" --input "$INPUT" --output "$OUTPUT" \
  --output-label "$(basename "$SETTING")" --png "$OUT/report.png" --recording --erle-title "$ERLE_TITLE" \
  --title "Recording $(basename "$INPUT") through the capture mode effect ($(basename "$SETTING"))"

via=$RUNNER_VIA
[ "$RUNNER_HOST" = 1 ] && via="$via: tessaro-host process --effect mfx${REFERENCE:+ --loopback}"
echo
echo "processed by: $via"
echo "setting:      $SETTING"
echo "output:       $OUTPUT"
echo "report:       $OUT/report.png  (spectrograms of microphone 0 and the output, ERLE estimate and level over time)"
echo "table:        $OUT/report.txt, levels over time: $OUT/levels.csv"
echo
cat "$OUT/report.txt"
