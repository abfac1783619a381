#!/usr/bin/env bash
# Installs what building and testing glimra needs, and only what is missing.
set -euo pipefail

PYTHON=${PYTHON:-python3}
# Further Debian packages may be named as arguments (make fuzz adds clang).
DEBIAN_PACKAGES=(libprotobuf-dev protobuf-compiler libeigen3-dev libstb-dev libgtest-dev cmake "$@")
PYTHON_MODULES=(pytest:pytest PIL:Pillow scikit_build_core:scikit-build-core pybind11:pybind11)

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
  # cmake may come from pip instead of Debian: any cmake on PATH will do.
  if [ "$pkg" = cmake ] && command -v cmake >/dev/null 2>&1; then continue; fi
  if ! dpkg -s "$pkg" 2>/dev/null | grep -q '^Status: install ok installed'; then
    missing+=("$pkg")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing Debian packages: ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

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
