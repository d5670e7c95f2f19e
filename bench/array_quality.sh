#!/usr/bin/env bash
# Generates the array scenes (once, into a cache under build/) and runs the
# array quality benchmark on them, with rows for the tuned setting
# settings/noise_tuned.reg.
#   bench/array_quality.sh [BUILD_DIR]    default build/linux
#   SCENE_CACHE=folder                    where the scenes go (default build/scenes/array)
#   TUNING=file.reg                       another setting for the tuned rows
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/linux}
BENCH=$BUILD/bench/array_quality_bench
CACHE=${SCENE_CACHE:-$ROOT/build/scenes/array}
# shellcheck source=bench/scene_cache.sh
. "$ROOT/bench/scene_cache.sh"
require_bench array_quality.sh "$BENCH" array_quality_bench

# No far end; the near end talks with pauses between; diffuse pink noise,
# point sources (a fan at -30 degrees and a second talker at +30 degrees), or
# the fan alone.
COMMON="--reference none --rt60 0.35 --segments pause:2,near:6,pause:2,near:6,pause:2"
ARGS=()
for array in laptop2 linear4; do
  for noise in diffuse point fan; do
    for snr in 5 15; do
      label=$array-$noise-$snr
      case $noise in
        diffuse) options="--noise diffuse" ;;
        point) options="--noise fan --interferer --sir 5" ;;
        fan) options="--noise fan" ;;
      esac
      options="$options --array $array --snr $snr --seed $((snr + 100))"
      folder=$CACHE/$label
      # shellcheck disable=SC2086
      cached_scene "$folder" $options $COMMON
      ARGS+=("$label=$folder")
    done
  done
done
"$BENCH" --tuning "${TUNING:-$ROOT/settings/noise_tuned.reg}" "${ARGS[@]}"
