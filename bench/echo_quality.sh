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
# shellcheck source=bench/scene_cache.sh
. "$ROOT/bench/scene_cache.sh"
require_bench echo_quality.sh "$BENCH" echo_quality_bench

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
  # shellcheck disable=SC2086
  cached_scene "$folder" $options $COMMON
  ARGS+=("$label=$folder")
done
"$BENCH" "${ARGS[@]}"
