#!/usr/bin/env bash
# Prints the interpreter that builds and runs glimra: PYTHON itself, or the
# project virtual environment's (VENV, made from PYTHON by install_deps.sh).
# USE_VENV=auto takes the venv only for an interpreter that refuses pip
# installs as externally managed (Debian's and Ubuntu's python3), so an
# interpreter of the user's own (pyenv, conda, an active venv) gets the
# module where they run it; yes and no force either way.
set -euo pipefail

PYTHON=${PYTHON:-python3}
VENV=${VENV:-$PWD/.venv}
USE_VENV=${USE_VENV:-auto}

# pip's own test: a marker file beside the standard library, outside a venv.
externally_managed() {
  "$PYTHON" -c 'import os, sys, sysconfig
marker = os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")
sys.exit(0 if sys.prefix == sys.base_prefix and os.path.isfile(marker) else 1)' \
    2>/dev/null
}

case $USE_VENV in
  yes) echo "$VENV/bin/python" ;;
  no) echo "$PYTHON" ;;
  auto)
    if externally_managed; then echo "$VENV/bin/python"; else echo "$PYTHON"; fi ;;
  *)
    echo "USE_VENV must be auto, yes or no, not '$USE_VENV'" >&2
    echo "$PYTHON" ;;
esac
