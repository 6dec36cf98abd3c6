#!/usr/bin/env bash
# The main job: builds and installs the module into the virtual environment
# with `pip install .` (the CUDA target where a GPU driver is present, the host
# target otherwise; TAV_DEVICE=cuda|host overrides), then runs examples/demo.py.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$TAV_ROOT"

if [[ -n "${TAV_DEVICE:-}" ]]; then
  device="$TAV_DEVICE"
elif tav_have_gpu_driver; then
  device=cuda
else
  device=host
fi

install_module() {
  # The venv holds the pinned build requirements, so no isolated build
  # environment is made; the kept build folder makes a re-run incremental.
  local log="build/pip-$device.log"
  mkdir -p build
  echo "building the $device target (log: $log)"
  if ! "$TAV_PY" -m pip install --disable-pip-version-check --no-build-isolation -v . \
        -C cmake.define.TAV_DEVICE="$device" -C build-dir="build/pip-$device" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    return 1
  fi
  grep -E '^Successfully installed' "$log" || true
}

tav_step "setup" bash "$TAV_ROOT/scripts/setup.sh"
tav_step "pip install . ($device target)" install_module
tav_step "examples/demo.py" env TAV_TARGET="$device" "$TAV_PY" examples/demo.py
tav_summary
