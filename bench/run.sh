#!/usr/bin/env bash
# Every benchmark in one run, each figure beside its baseline: the capture against Pillow and the
# hotkey → tool start on a real X window (qvn_bench), then the tray's memory and the settings
# window shown again after a long hide (tray_memory.py). It runs inside a private desktop (Xvfb,
# openbox, a private D-Bus) and takes about seven minutes; the machine should be otherwise quiet.
#   bench/run.sh [BUILD_DIR]      (a Release build; default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target bench qvn shell_harness
exec tests/desktop/session.sh bash -c '"$1/bench/qvn_bench" && /usr/bin/python3 bench/tray_memory.py "$1"' bash "$build"
