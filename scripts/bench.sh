#!/usr/bin/env bash
# Benchmarks of the host target: the CPU device layer's own figures, then the
# module beside plain C++ loops (ratios printed). Pass --quick for smaller shapes.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$TAV_ROOT"
bash scripts/setup.sh
cmake -S . -B build/host -G Ninja -DTAV_DEVICE=host -DPython_EXECUTABLE="$TAV_PY" >/dev/null
cmake --build build/host -j "$TAV_JOBS"
mkdir -p build/bench
g++ -O2 -std=c++17 -pthread bench/plain_loops.cpp -o build/bench/plain_loops
if [ -x build/host/bench_hostdev ]; then build/host/bench_hostdev; fi
PYTHONPATH="$TAV_ROOT/build/host" "$TAV_PY" bench/bench_module.py --plain build/bench/plain_loops "$@"
