#!/usr/bin/env bash
# The main job's demo, run by ./dev.sh run: first the capture mode effect on
# a simulated call (mode_effect_demo.sh), then the capture endpoint effect's
# equaliser (equalizer_demo.sh). Both go through the DLL under Wine when the
# Windows build exists, else through the Linux engine tool, and say which.
# Everything goes to out/demo/.
set -euo pipefail
DEMO=$(cd "$(dirname "$0")" && pwd)
"$DEMO/mode_effect_demo.sh"
echo
echo "----------------------------------------------------------------------------------------------------"
"$DEMO/equalizer_demo.sh"
