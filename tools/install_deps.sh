#!/usr/bin/env bash
# Installs what building and testing glimra needs, and only what is missing.
set -euo pipefail

PYTHON=${PYTHON:-python3}
# --debian-only skips the Python side. Further Debian packages may be named
# as arguments (make fuzz adds clang).
python_side=1
if [ "${1:-}" = --debian-only ]; then python_side=0; shift; fi
DEBIAN_PACKAGES=(libprotobuf-dev protobuf-compiler libeigen3-dev libstb-dev libgtest-dev cmake "$@")
PYTHON_MODULES=(pytest:pytest PIL:Pillow scikit_build_core:scikit-build-core pybind11:pybind11)

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
  # Tools may come from elsewhere (pip's cmake and ninja, another clang):
  # any one on PATH will do.
  case $pkg in
    cmake) command -v cmake >/dev/null 2>&1 && continue ;;
    ninja-build) command -v ninja >/dev/null 2>&1 && continue ;;
    clang) command -v clang++ >/dev/null 2>&1 && continue ;;
  esac
  if ! dpkg -s "$pkg" 2>/dev/null | grep -q '^Status: install ok installed'; then
    missing+=("$pkg")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing Debian packages: ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

[ "$python_side" = 1 ] || exit 0

pip_missing=()
for entry in "${PYTHON_MODULES[@]}"; do
  module=${entry%%:*}
  package=${entry#*:}
  if ! "$PYTHON" -c "import $module" >/dev/null 2>&1; then
    pip_missing+=("$package")
  fi
done
if [ ${#pip_missing[@]} -gt 0 ]; then
  echo "Installing Python packages: ${pip_missing[*]}"
  "$PYTHON" -m pip install -q "${pip_missing[@]}"
fi
