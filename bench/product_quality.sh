#!/usr/bin/env bash
# Generates the product quality scenes (once, into a cache under build/) and
# runs the product quality benchmark on them: the echo benchmark's "stereo"
# and "mono" scenes and the array benchmark's "linear4-fan-5", through
# tessaro-engine and through the DLL in tessaro-host under Wine, beside the
# two stage benchmarks' figures for the same scenes.
#   bench/product_quality.sh [BUILD_DIR] [WINDOWS_BUILD_DIR]
#                                        defaults build/linux, build/windows
#   SCENE_CACHE=folder                   where the scenes go (default build/scenes/product)
#   WINEPREFIX=folder                    the Wine prefix for the host rows
#                                        (default build/product-quality/wineprefix)
#   RATES=16000,48000                    device rates to run the product at
# Without the Windows build or Wine the host rows are skipped with a message.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/linux}
WINDOWS=${2:-${TESSARO_WINDOWS_BUILD_DIR:-$ROOT/build/windows}}
BENCH=$BUILD/bench/product_quality_bench
CACHE=${SCENE_CACHE:-$ROOT/build/scenes/product}
WORK=${PRODUCT_QUALITY_WORK:-$BUILD/product-quality}
# shellcheck source=bench/scene_cache.sh
. "$ROOT/bench/scene_cache.sh"

for binary in "$BENCH" "$BUILD/tools/engine/tessaro-engine" "$BUILD/bench/echo_quality_bench" \
              "$BUILD/bench/array_quality_bench"; do
  if [ ! -x "$binary" ]; then
    echo "product_quality.sh: $binary is missing; build the targets product_quality_bench, tessaro-engine," \
         "echo_quality_bench and array_quality_bench first" >&2
    exit 1
  fi
done
if ! /usr/bin/python3 -c 'import numpy, scipy' 2>/dev/null; then
  echo "product_quality.sh: /usr/bin/python3 lacks numpy or scipy (Debian python3-numpy, python3-scipy)" >&2
  exit 1
fi

# kind|label|arguments: the same scenes, with the same arguments, as
# bench/echo_quality.sh and bench/array_quality.sh generate under these labels.
ECHO_COMMON="--array laptop2 --rt60 0.35 --snr 45 --noise diffuse"
ARRAY_COMMON="--reference none --rt60 0.35 --segments pause:2,near:6,pause:2,near:6,pause:2"
SCENES=(
  "echo|stereo|--reference stereo --seed 11 $ECHO_COMMON"
  "echo|mono|--reference mono --seed 12 $ECHO_COMMON"
  "array|linear4-fan-5|--noise fan --array linear4 --snr 5 --seed 105 $ARRAY_COMMON"
)
ARGS=()
for entry in "${SCENES[@]}"; do
  IFS='|' read -r kind label options <<<"$entry"
  folder=$CACHE/$label
  # shellcheck disable=SC2086
  cached_scene "$folder" $options
  ARGS+=("$kind:$label=$folder")
done
mkdir -p "$WORK"
"$BENCH" --settings "$ROOT/settings" --engine "$BUILD/tools/engine/tessaro-engine" \
  --host "$WINDOWS/tools/host/tessaro-host.exe" --dll "$WINDOWS/server/TessaroAPO64c.dll" \
  --wineprefix "${WINEPREFIX:-$WORK/wineprefix}" --work "$WORK" --rates "${RATES:-16000,48000}" \
  --echo-bench "$BUILD/bench/echo_quality_bench" --array-bench "$BUILD/bench/array_quality_bench" "${ARGS[@]}"
