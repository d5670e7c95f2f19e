#!/usr/bin/env bash
# The mode effect demo (the first part of run_demo.sh): a simulated call in a
# room, processed by the capture mode effect with the shipped settings, and
# the report of what it did: a table of measures against the scene's
# components and report.png. Everything goes to out/demo/.
#
# The call (tools/scenes/make_scene.py, 16 kHz): a 4-microphone linear array
# at the top of a laptop lid; the far end played through the laptop's two
# loudspeakers and given to the effect as the loopback reference; a near-end
# talker in front of the screen; a fan and a second talker off axis. Its
# timeline: far end only, double talk, near end only, a pause, far end again.
# Each setting runs through tools/demo/effect_runner.sh (the DLL under Wine,
# or the engine tool without a Windows build); tessaro-report measures with
# the quality benchmarks' scene metrics; plot_report.py draws the picture.
#   TESSARO_BUILD_DIR          the Linux build to use (default: build/linux)
#   TESSARO_WINDOWS_BUILD_DIR  the Windows build to use (default: build/windows)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${TESSARO_BUILD_DIR:-$ROOT/build/linux}
REPORT=$BUILD/tools/report/tessaro-report
OUT=$ROOT/out/demo
SCENE=$OUT/scene
PYTHON=/usr/bin/python3
# shellcheck source=tools/demo/effect_runner.sh
. "$ROOT/tools/demo/effect_runner.sh"

# The shipped settings, one column each; the first is drawn in the picture.
SETTINGS=(default echo_tuned noise_tuned)
SEGMENTS=far:9,double:5,near:5,pause:3,far:4,pause:1

if [ ! -x "$REPORT" ]; then
  echo "mode_effect_demo.sh: $REPORT is missing; build the Linux target first (./dev.sh build linux)" >&2
  exit 1
fi
if ! "$PYTHON" -c 'import numpy, scipy, matplotlib' 2>/dev/null; then
  echo "mode_effect_demo.sh: $PYTHON lacks numpy, scipy or matplotlib (Debian python3-numpy, python3-scipy," \
    "python3-matplotlib)" >&2
  exit 1
fi
mkdir -p "$OUT"

"$PYTHON" "$ROOT/tools/scenes/make_scene.py" --out "$SCENE" --array linear4 --rate 16000 --rt60 0.35 \
  --segments "$SEGMENTS" --reference stereo --noise fan --snr 20 --interferer --sir 15 --seed 7 >/dev/null
cp "$SCENE/capture.wav" "$OUT/call_input.wav"
cp "$SCENE/reference.wav" "$OUT/call_reference.wav"

runner_setup "$OUT/wine-prefix"
COLUMNS=()
for name in "${SETTINGS[@]}"; do
  setting=$ROOT/settings/$name.reg
  output=$OUT/call_output_$name.wav
  [ "$name" = default ] && output=$OUT/call_output.wav
  runner_setting "$setting"
  runner_mfx "$OUT/call_input.wav" "$output" "$OUT/call_reference.wav"
  COLUMNS+=(--column "$name.reg" "$setting" "$output")
done

TABLE=$OUT/call_table.txt
"$REPORT" scene "$SCENE" "${COLUMNS[@]}" --series "$OUT/call_levels.csv" >"$TABLE"
"$PYTHON" "$ROOT/tools/report/plot_report.py" --series "$OUT/call_levels.csv" --input "$OUT/call_input.wav" \
  --output "$OUT/call_output.wav" --output-label default.reg --png "$OUT/report.png" \
  --title "Simulated call, 4-microphone laptop array, 16 kHz: far end, double talk, near end, pause, far end; a fan and a second talker throughout"

via=$RUNNER_VIA
[ "$RUNNER_HOST" = 1 ] && via="$via: tessaro-host process --effect mfx --loopback"
echo
echo "Mode effect demo: a simulated call of $(awk '$1 == "frames" {printf "%.0f", $2 / 16000}' "$SCENE/scene.txt") s"
echo "  processed by: $via"
echo "  scene:        $SCENE (scene.json: the room, positions and levels; every component per microphone)"
echo "  input:        $OUT/call_input.wav  (4 microphones, 16 kHz)"
echo "  reference:    $OUT/call_reference.wav  (what the loudspeakers play, stereo)"
echo "  output:       $OUT/call_output.wav  (settings/default.reg; the tuned settings beside it:" \
  "call_output_echo_tuned.wav, call_output_noise_tuned.wav)"
echo "  report:       $OUT/report.png  (spectrograms of microphone 0 and the output, ERLE and level over time)"
echo
echo "Measured on channel 0 of each output against the scene's components with the quality benchmarks' metrics"
echo "(band above 150 Hz, 32 ms frames, outputs aligned by cross-correlation). ERLE: median over far-end-only"
echo "frames from 5 s after the far end starts; noise reduction: output vs microphone 0 in the pause (fan and"
echo "second talker); interferer rejection: against the second talker, over the best single microphone."
echo
cat "$TABLE"
