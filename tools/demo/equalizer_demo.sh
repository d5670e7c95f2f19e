#!/usr/bin/env bash
# The equaliser demo (the second part of run_demo.sh): writes a setting with a few peaking bands on each side,
# runs the endpoint effect over a speech (or sweep) clip and over a file of
# tones at the band centres, and reports the gain measured at each centre
# against its setting. Everything goes to out/demo/.
#
# The processing goes through the product (tools/demo/effect_runner.sh): the
# DLL under Wine in the prefix out/demo/wine-prefix, or without a Windows
# build the Linux engine tool, and the demo says which.
#   TESSARO_BUILD_DIR          the Linux build to use (default: build/linux)
#   TESSARO_WINDOWS_BUILD_DIR  the Windows build to use (default: build/windows)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${TESSARO_BUILD_DIR:-$ROOT/build/linux}
ENGINE=$BUILD/tools/engine/tessaro-engine
PROBE=$BUILD/tools/tessaro-tone-probe
OUT=$ROOT/out/demo
# shellcheck source=tools/demo/effect_runner.sh
. "$ROOT/tools/demo/effect_runner.sh"
RATE=48000
TONE_SECONDS=0.5

for tool in "$ENGINE" "$PROBE"; do
  if [ ! -x "$tool" ]; then
    echo "run_demo.sh: $tool is missing; build the Linux target first (./dev.sh build linux)" >&2
    exit 1
  fi
done
mkdir -p "$OUT"

# SIDE:CENTRE_HZ:LINEAR_GAIN:Q, all peaking. Left bands act on channel 0, right
# bands on channel 1.
BANDS=(left:100:2.0:3 left:1000:0.5:3 left:6000:2.8:4
       right:250:1.6:3 right:2500:0.35:3 right:12000:1.8:4)

SETTING=$OUT/equalizer_setting.reg
"$PROBE" setting "$SETTING" "${BANDS[@]}"

runner_setup "$OUT/wine-prefix"
runner_setting "$SETTING"
VIA=$RUNNER_VIA
[ "$RUNNER_HOST" = 1 ] && VIA="$VIA: tessaro-host process --effect efx"
run_effect() { runner_efx "$1" "$2"; }

# Listening clip: synthetic speech when a synthesiser is installed, else a sweep.
CLIP_IN=$OUT/speech_in.wav
CLIP_KIND="speech (espeak-ng)"
if command -v espeak-ng >/dev/null && command -v sox >/dev/null; then
  espeak-ng -s 150 -w "$OUT/speech_synth.wav" \
    "This is the capture equaliser demo. Low voices gain warmth, the middle is pulled back, and the top gets air." \
    >/dev/null 2>&1
  sox -q "$OUT/speech_synth.wav" -r "$RATE" -c 2 -b 32 -e floating-point "$CLIP_IN" gain -n -6
  rm -f "$OUT/speech_synth.wav"
else
  CLIP_IN=$OUT/sweep_in.wav
  CLIP_KIND="sine sweep 50 Hz - 16 kHz"
  "$PROBE" sweep "$CLIP_IN" "$RATE" 4
fi
CLIP_OUT=${CLIP_IN%_in.wav}_out.wav
run_effect "$CLIP_IN" "$CLIP_OUT"

# Measurement: one tone per band centre, processed the same way.
TONES_IN=$OUT/tones_in.wav
TONES_OUT=$OUT/tones_out.wav
"$PROBE" tones "$TONES_IN" "$RATE" "$TONE_SECONDS" "${BANDS[@]}"
run_effect "$TONES_IN" "$TONES_OUT"

DESCRIPTION=$OUT/describe.json
"$ENGINE" describe --effect efx --rate "$RATE" --channels 2 --params "$SETTING" >"$DESCRIPTION"
mask=$(sed -n 's/.*"activeEffectMask": *\([0-9]*\).*/\1/p' "$DESCRIPTION")
effects=$(sed -n 's/.*"effects": *\[\(.*\)\].*/\1/p' "$DESCRIPTION")

echo
echo "Endpoint effect (equaliser) demo, $RATE Hz stereo"
echo "  processed by: $VIA"
echo "  setting:      $SETTING"
echo "  input:        $CLIP_IN  [$CLIP_KIND]"
echo "  output:       $CLIP_OUT"
echo "  tones:        $TONES_IN -> $TONES_OUT"
echo "  engine state: $DESCRIPTION  (effect mask 0x$(printf '%X' "$mask"), effects list: ${effects:-none})"
if [ "$RUNNER_HOST" = 1 ]; then
  listed=$(wine "$RUNNER_HOST_EXE" effects --effect efx | tr -d '\r' | paste -sd, -)
  echo "  effects list as the object reports it (GetEffectsList): ${listed:-none}"
fi
echo
echo "Gain at each band centre (tone of ${TONE_SECONDS} s, measured over its second half; the skirts of"
echo "neighbouring bands account for small differences; 'other channel' is the same tone on the side"
echo "whose bands lie elsewhere):"
"$PROBE" measure "$TONES_IN" "$TONES_OUT" "$TONE_SECONDS" "${BANDS[@]}"
