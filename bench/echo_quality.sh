#!/usr/bin/env bash
# Generates the echo scenes (once, into a cache under build/) and runs the
# echo quality benchmark on them.
#   bench/echo_quality.sh [BUILD_DIR]    default build/linux
#   SCENE_CACHE=folder                   where the scenes go (default build/scenes/echo)
#   ECHO_TUNING=setting.reg              the tuned echo setting to run as well
#                                        (default settings/echo_tuned.reg)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/linux}
BENCH=$BUILD/bench/echo_quality_bench
CACHE=${SCENE_CACHE:-$ROOT/build/scenes/echo}
MAKE_SCENE=$ROOT/tools/scenes/make_scene.py

if [ ! -x "$BENCH" ]; then
  echo "echo_quality.sh: $BENCH is missing; build the target echo_quality_bench first" >&2
  exit 1
fi
if ! /usr/bin/python3 -c 'import numpy, scipy' 2>/dev/null; then
  echo "echo_quality.sh: /usr/bin/python3 lacks numpy or scipy (Debian python3-numpy, python3-scipy)" >&2
  exit 1
fi

# label|arguments: a 2-microphone laptop, RT60 0.35 s, quiet diffuse noise;
# the music scenes play held chords (24 tones at a time) instead of a talker.
SCENES=(
  "stereo|--reference stereo --seed 11"
  "mono|--reference mono --seed 12"
  "nonlinear|--reference stereo --nonlinear --seed 13"
  "double-talk|--reference stereo --ser -5 --segments pause:1,far:3,double:10,far:4,near:3,pause:1 --seed 14"
  "music|--reference stereo --far-signal music --seed 15"
  "music-mono|--reference mono --far-signal music --seed 16"
)
COMMON="--array laptop2 --rt60 0.35 --snr 45 --noise diffuse"

ARGS=()
TUNING=${ECHO_TUNING:-$ROOT/settings/echo_tuned.reg}
if [ -f "$TUNING" ]; then
  ARGS+=(--tuning "$TUNING")
fi
for entry in "${SCENES[@]}"; do
  label=${entry%%|*}
  options=${entry#*|}
  folder=$CACHE/$label
  # The generator's arguments and source decide whether the cached scene is current.
  stamp="$options $COMMON $(cat "$ROOT"/tools/scenes/*.py | sha1sum | cut -c1-12)"
  if [ ! -f "$folder/scene.txt" ] || [ "$(cat "$folder/stamp" 2>/dev/null)" != "$stamp" ]; then
    # shellcheck disable=SC2086
    /usr/bin/python3 "$MAKE_SCENE" --out "$folder" $options $COMMON >/dev/null
    echo "$stamp" >"$folder/stamp"
  fi
  ARGS+=("$label=$folder")
done
"$BENCH" "${ARGS[@]}"
