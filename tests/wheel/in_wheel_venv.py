"""Run by the wheel's own venv, inside a mount namespace that hides the
system's protobuf, Eigen and stb files and the compilers: renders the example
scene and the showcase with glimra, then both again on a local farm through
the `glimra` command, and writes what it saw as JSON (stdout carries glimra's status lines).

Usage: python in_wheel_venv.py SCENE_FOLDER FARM_OUTPUT_FOLDER REPORT_FILE
"""
import json
import os
import shutil
import subprocess
import sys


def mapped_libraries():
    """The shared libraries mapped into this process."""
    with open("/proc/self/maps") as f:
        paths = {line.split(None, 5)[-1].strip() for line in f}
    return sorted(p for p in paths if ".so" in os.path.basename(p))


def main(scenes, farm_output, report):
    import glimra
    import glimrakit

    os.chdir(scenes)
    glimra.GenerateExample("example.textproto")
    glimra.RenderScene("example.textproto")
    glimra.RenderScene("showcase.textproto")
    command = os.path.join(os.path.dirname(sys.executable), "glimra")
    farm = subprocess.run(
        [command, "farm", "example.textproto", "showcase.textproto",
         "-o", farm_output, "--workers", "1", "-q"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    seen = {
        "version": glimrakit.__version__,
        "libraries": mapped_libraries(),
        "glimra_file": glimra.__file__,
        "compiler": shutil.which("c++") or shutil.which("g++"),
        "farm_status": farm.returncode,
        "farm_output": farm.stdout,
    }
    with open(report, "w") as f:
        json.dump(seen, f)


if __name__ == "__main__":
    main(*sys.argv[1:])
