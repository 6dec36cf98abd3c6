# Shared by the scripts in this folder (sourced, not run): the repository
# root, the virtual environment, the toolchain's PATH and a timed step.

TAV_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The Python 3.13 virtual environment; /venv*/ is git-ignored.
TAV_VENV="${TAV_VENV:-$TAV_ROOT/venv}"
TAV_PY="$TAV_VENV/bin/python"
TAV_JOBS="${TAV_JOBS:-$(nproc)}"

# nvcc lives in the toolkit's folder, which a bare environment may lack on PATH.
if ! command -v nvcc >/dev/null 2>&1; then
  for _tav_cuda in "${CUDA_HOME:-}" /usr/local/cuda; do
    if [[ -n "$_tav_cuda" && -x "$_tav_cuda/bin/nvcc" ]]; then
      export PATH="$_tav_cuda/bin:$PATH"
      break
    fi
  done
fi

# Steps print their time as they end, and a summary at the end of the script.
TAV_TIMINGS=()
TAV_SCRIPT_START=$SECONDS

tav_step() {
  local name="$1"
  shift
  local start=$SECONDS
  TAV_CURRENT_STEP="$name"
  echo
  echo "==> $name"
  "$@"
  local took=$((SECONDS - start))
  printf -- '--- %s: %dm%02ds\n' "$name" $((took / 60)) $((took % 60))
  TAV_TIMINGS+=("$(printf '%4dm%02ds  %s' $((took / 60)) $((took % 60)) "$name")")
  TAV_CURRENT_STEP=""
}

TAV_CURRENT_STEP=""
_tav_on_exit() {
  local rc=$?
  if [[ $rc -ne 0 && -n "$TAV_CURRENT_STEP" ]]; then
    echo "!!! step failed (exit $rc): $TAV_CURRENT_STEP" >&2
  fi
}
trap _tav_on_exit EXIT

tav_summary() {
  local total=$((SECONDS - TAV_SCRIPT_START))
  echo
  echo "==> timings"
  local line
  for line in "${TAV_TIMINGS[@]}"; do
    echo "$line"
  done
  printf '%4dm%02ds  total\n' $((total / 60)) $((total % 60))
}

# A GPU is usable when the driver is there, not merely the toolkit.
tav_have_gpu_driver() {
  [[ -e /proc/driver/nvidia/version ]] || { command -v nvidia-smi >/dev/null 2>&1 && nvidia-smi -L >/dev/null 2>&1; }
}
