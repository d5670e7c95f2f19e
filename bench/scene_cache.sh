# Sourced by the quality benchmarks' scripts: the checks they share and the
# cache of generated scenes. The sourcing script sets ROOT.
MAKE_SCENE=$ROOT/tools/scenes/make_scene.py

# require_bench SCRIPT BINARY TARGET: stops with a message when the benchmark
# binary is missing or /usr/bin/python3 cannot generate scenes.
require_bench() {
  if [ ! -x "$2" ]; then
    echo "$1: $2 is missing; build the target $3 first" >&2
    exit 1
  fi
  if ! /usr/bin/python3 -c 'import numpy, scipy' 2>/dev/null; then
    echo "$1: /usr/bin/python3 lacks numpy or scipy (Debian python3-numpy, python3-scipy)" >&2
    exit 1
  fi
}

# cached_scene FOLDER GENERATOR_ARGUMENTS...: generates the scene into FOLDER
# unless it is there already; the generator's arguments and source decide
# whether the cached scene is current.
cached_scene() {
  local folder=$1
  shift
  local stamp
  stamp="$* $(cat "$ROOT"/tools/scenes/*.py | sha1sum | cut -c1-12)"
  if [ ! -f "$folder/scene.txt" ] || [ "$(cat "$folder/stamp" 2>/dev/null)" != "$stamp" ]; then
    /usr/bin/python3 "$MAKE_SCENE" --out "$folder" "$@" >/dev/null
    echo "$stamp" >"$folder/stamp"
  fi
}
