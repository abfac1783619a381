#!/usr/bin/env bash
# Installs what building and testing glimra needs, and only what is missing:
# Debian's packages, the project virtual environment when one is used (see
# tools/pick_python.sh), and the Python packages of the requirement files.
#
# Usage: install_deps.sh [--debian-only] [-r FILE]... [DEBIAN_PACKAGE]...
# Environment: PYTHON, the interpreter chosen (the venv is made from it),
# VENV and USE_VENV as tools/pick_python.sh reads them.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
export VENV=${VENV:-$PWD/.venv}
export USE_VENV=${USE_VENV:-auto}
# The build backend and pybind11 are always needed; -r adds more.
REQUIREMENTS=(tools/requirements-build.txt)
python_side=1
DEBIAN_PACKAGES=(g++ cmake libprotobuf-dev protobuf-compiler libeigen3-dev libstb-dev libgtest-dev)
while [ $# -gt 0 ]; do
  case $1 in
    --debian-only) python_side=0 ;;
    -r) REQUIREMENTS+=("$2"); shift ;;
    *) DEBIAN_PACKAGES+=("$1") ;;
  esac
  shift
done

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

deb_installed() {
  dpkg -s "$1" 2>/dev/null | grep -q '^Status: install ok installed'
}

# What the chosen interpreter lacks that Debian provides: ensurepip (in
# pythonX.Y-venv) to make the venv, the headers (pythonX.Y-dev) to build the
# module. Asked only of Debian's own interpreters; any other brings its own.
if [ "$python_side" = 1 ]; then
  if ! command -v "$PYTHON" >/dev/null 2>&1; then
    echo "No Python interpreter '$PYTHON': name one with PYTHON=/path/to/python3" >&2
    exit 1
  fi
  RUN_PYTHON=$(PYTHON="$PYTHON" bash tools/pick_python.sh)
  read -r py_version py_exe has_headers has_ensurepip < <("$PYTHON" -c '
import importlib.util, os, sys, sysconfig
headers = os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
print("%d.%d" % sys.version_info[:2], os.path.realpath(sys.executable), int(headers),
      int(importlib.util.find_spec("ensurepip") is not None))')
  if dpkg -S "$py_exe" >/dev/null 2>&1; then
    if [ "$has_headers" = 0 ]; then DEBIAN_PACKAGES+=("python$py_version-dev"); fi
    if [ "$RUN_PYTHON" != "$PYTHON" ] && [ "$has_ensurepip" = 0 ]; then
      DEBIAN_PACKAGES+=("python$py_version-venv")
    fi
  fi
fi

missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
  # Tools may come from elsewhere (pip's cmake and ninja, another compiler):
  # any one on PATH will do.
  case $pkg in
    g++) command -v c++ >/dev/null 2>&1 && continue ;;
    cmake) command -v cmake >/dev/null 2>&1 && continue ;;
    ninja-build) command -v ninja >/dev/null 2>&1 && continue ;;
    clang) command -v clang++ >/dev/null 2>&1 && continue ;;
  esac
  deb_installed "$pkg" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing Debian packages: ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

[ "$python_side" = 1 ] || exit 0

# The venv is made anew when it is missing, broken (no pip) or made from
# another interpreter than PYTHON.
if [ "$RUN_PYTHON" != "$PYTHON" ]; then
  identity='import sys; print(sys.base_prefix, sys.version)'
  wanted=$("$PYTHON" -c "$identity")
  if [ ! -x "$RUN_PYTHON" ] || [ "$("$RUN_PYTHON" -c "$identity" 2>/dev/null)" != "$wanted" ] ||
     ! "$RUN_PYTHON" -c 'import pip' >/dev/null 2>&1; then
    echo "Making the project virtual environment $VENV from $PYTHON"
    rm -rf "$VENV"
    "$PYTHON" -m venv "$VENV"
  fi
fi

set +e
needed=$("$RUN_PYTHON" tools/missing_requirements.py "${REQUIREMENTS[@]}")
status=$?
set -e
if [ "$status" -ne 0 ]; then
  # A file the check cannot read line by line: pip reads it whole.
  args=()
  for file in "${REQUIREMENTS[@]}"; do args+=(-r "$file"); done
  echo "Installing Python packages from ${REQUIREMENTS[*]}"
  "$RUN_PYTHON" -m pip install -q "${args[@]}"
elif [ -n "$needed" ]; then
  mapfile -t needed_list <<<"$needed"
  echo "Installing Python packages: ${needed_list[*]}"
  "$RUN_PYTHON" -m pip install -q "${needed_list[@]}"
fi
