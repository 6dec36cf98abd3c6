#!/usr/bin/env bash
# Prepares a machine for building and testing tav_cuda_ext: the Debian packages
# the build needs, and a Python 3.13 virtual environment (default ./venv,
# TAV_VENV to choose another) with the pinned packages of requirements-dev.txt.
# Safe to run again: what is already there is left alone.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

APT_PACKAGES=(
  cmake ninja-build g++ git
  libspdlog-dev libfmt-dev   # logging (spdlog 1.10 with fmt 9 on bookworm)
  libgtest-dev libgmock-dev  # C++ tests
)
PYTHON_VERSION=3.13.0

apt_missing() {
  local pkg
  for pkg in "${APT_PACKAGES[@]}"; do
    if ! dpkg -s "$pkg" 2>/dev/null | grep -q '^Status: install ok installed'; then
      echo "$pkg"
    fi
  done
}

install_apt() {
  local missing
  mapfile -t missing < <(apt_missing)
  if [[ ${#missing[@]} -eq 0 ]]; then
    echo "Debian packages: all present"
    return
  fi
  echo "Debian packages to install: ${missing[*]}"
  local as_root=()
  if [[ $EUID -ne 0 ]]; then
    if command -v sudo >/dev/null 2>&1; then
      as_root=(sudo)
    else
      echo "not root and no sudo: install these first: ${missing[*]}" >&2
      exit 1
    fi
  fi
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

check_cuda_toolkit() {
  # Both targets compile against the toolkit's headers (CCCL, cuRAND); the
  # toolkit itself does not come from Debian's packages here.
  if ! command -v nvcc >/dev/null 2>&1; then
    echo "the CUDA toolkit (nvcc) is missing: install it under /usr/local/cuda" >&2
    exit 1
  fi
}

base_python() {
  # Python 3.13.0 from pyenv.
  if PYENV_VERSION=$PYTHON_VERSION python3.13 -c 'import sys; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1; then
    echo "env PYENV_VERSION=$PYTHON_VERSION python3.13"
    return
  fi
  local direct="${PYENV_ROOT:-$HOME/.pyenv}/versions/$PYTHON_VERSION/bin/python3.13"
  if [[ -x "$direct" ]]; then
    echo "$direct"
    return
  fi
  echo "Python $PYTHON_VERSION not found (expected from pyenv)" >&2
  exit 1
}

setup_venv() {
  local requirements="$TAV_ROOT/requirements-dev.txt"
  local stamp="$TAV_VENV/.tav-requirements"
  if [[ -x "$TAV_PY" ]] && ! "$TAV_PY" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
    echo "$TAV_VENV is not a Python 3.13 environment; making it anew"
    rm -rf "$TAV_VENV"
  fi
  if [[ ! -x "$TAV_PY" ]]; then
    local python
    python="$(base_python)"
    echo "making the virtual environment $TAV_VENV with $python"
    $python -m venv "$TAV_VENV"
  fi
  if [[ -f "$stamp" ]] && cmp -s "$stamp" "$requirements"; then
    echo "Python packages: up to date in $TAV_VENV"
    return
  fi
  "$TAV_PY" -m pip install --disable-pip-version-check -q -r "$requirements"
  cp "$requirements" "$stamp"
  echo "Python packages: installed in $TAV_VENV"
}

install_apt
check_cuda_toolkit
setup_venv
"$TAV_PY" -c 'import sys, numpy, pybind11; print(f"Python {sys.version.split()[0]}, NumPy {numpy.__version__}, pybind11 {pybind11.__version__}")'
