# Sourced by the demo and by the report: runs the capture effects over WAV
# files through the product. With a Windows build and Wine, the DLL is
# registered with regsvr32 in a Wine prefix, settings go in with
# `reg import`, and tessaro-host creates the effect by COM activation and
# drives it as the audio engine would; otherwise the Linux engine tool runs
# the same engine with the setting file, and RUNNER_VIA says so.
#   runner_setup PREFIX_DIR     choose the way and prepare it (sets RUNNER_VIA, RUNNER_HOST)
#   runner_setting FILE.reg     the setting for the runs that follow
#   runner_mfx IN OUT [REF]     the mode effect, with REF as the loopback reference
#   runner_efx IN OUT           the endpoint effect
# Expects ROOT; honours TESSARO_BUILD_DIR and TESSARO_WINDOWS_BUILD_DIR.

RUNNER_ENGINE=${TESSARO_BUILD_DIR:-$ROOT/build/linux}/tools/engine/tessaro-engine
RUNNER_WINBUILD=${TESSARO_WINDOWS_BUILD_DIR:-$ROOT/build/windows}
RUNNER_HOST_EXE=$RUNNER_WINBUILD/tools/host/tessaro-host.exe
RUNNER_DLL=$RUNNER_WINBUILD/server/TessaroAPO64c.dll
RUNNER_HOST=0
RUNNER_SETTING=

# Z:\... path of a file, as programs under Wine see it.
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

runner_setup() {
  RUNNER_VIA="tessaro-engine (Linux build; no Windows build or Wine found)"
  RUNNER_HOST=0
  if [ -f "$RUNNER_HOST_EXE" ] && [ -f "$RUNNER_DLL" ] && command -v wine >/dev/null; then
    export WINEPREFIX=$1 WINEDEBUG=-all
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      mkdir -p "$WINEPREFIX"
      wineboot -i >/dev/null 2>&1 || true
    fi
    wine regsvr32 /s "$(winpath "$RUNNER_DLL")" >/dev/null 2>&1 ||
      { echo "$(basename "$0"): regsvr32 could not register $RUNNER_DLL" >&2; exit 1; }
    RUNNER_VIA="TessaroAPO64c.dll in Wine (regsvr32, reg import, tessaro-host)"
    RUNNER_HOST=1
  elif [ ! -x "$RUNNER_ENGINE" ]; then
    echo "$(basename "$0"): $RUNNER_ENGINE is missing; build the Linux target first (./dev.sh build linux)" >&2
    exit 1
  fi
}

runner_setting() {
  RUNNER_SETTING=$1
  if [ "$RUNNER_HOST" = 1 ]; then
    wine reg import "$(winpath "$1")" >/dev/null 2>&1 ||
      { echo "$(basename "$0"): reg import of $1 failed" >&2; exit 1; }
  fi
}

runner_mfx() {
  local loopback=()
  [ -n "${3:-}" ] && loopback=(--loopback "$3")
  if [ "$RUNNER_HOST" = 1 ]; then
    wine "$RUNNER_HOST_EXE" process --effect mfx --in "$1" --out "$2" "${loopback[@]}"
  else
    "$RUNNER_ENGINE" process --effect mfx --in "$1" --out "$2" --params "$RUNNER_SETTING" "${loopback[@]}"
  fi
}

runner_efx() {
  if [ "$RUNNER_HOST" = 1 ]; then
    wine "$RUNNER_HOST_EXE" process --effect efx --in "$1" --out "$2"
  else
    "$RUNNER_ENGINE" process --effect efx --in "$1" --out "$2" --params "$RUNNER_SETTING"
  fi
}
