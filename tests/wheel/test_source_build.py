"""A build from source on a system without protobuf's files takes the copy
in third_party; one without Eigen's (outside pip, which brings them) stops
at configuration with what to install, in plain words."""
import glob
import os
import shutil
import subprocess

import pytest

import glimra
import glimrakit
import reference
from hiding import ROOT, hiding_command

PROTOBUF = (["/usr/include/google"],
            glob.glob("/usr/lib/*/libprotobuf*") + glob.glob("/usr/lib/*/libprotoc*")
            + [p for p in [shutil.which("protoc")] if p])
EIGEN = (["/usr/include/eigen3", "/usr/share/eigen3", "/usr/lib/cmake/eigen3"], [])


@pytest.mark.parametrize("hidden, configures, message", [
    (PROTOBUF, True, "building the copy in third_party/protobuf"),
    (EIGEN, False, "Eigen 3.3 or newer was not found"),
], ids=["protobuf", "eigen"])
def test_configuration_says_what_is_missing(tmp_path, hidden, configures, message):
    folders, files = hidden
    run = subprocess.run(
        hiding_command(folders, sorted({os.path.realpath(f) for f in files}),
                       ["cmake", "-S", ROOT, "-B", str(tmp_path), "-DGLIMRA_BUILD_MODULE=OFF"]),
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    assert (run.returncode == 0) == configures, run.stdout
    assert message in " ".join(run.stdout.split()), run.stdout


def test_the_modules_reach_protobuf_only_through_the_core():
    # A build with third_party's protobuf keeps all of it inside
    # libglimra_core.so: the modules cannot link to any of it themselves.
    modules = [glimra.__file__] + glob.glob(os.path.join(glimrakit.__path__[0], "_core*.so"))
    assert len(modules) == 2, modules
    for path in modules:
        needed = subprocess.run(["nm", "-D", "--undefined-only", "-C", path], check=True,
                                stdout=subprocess.PIPE, universal_newlines=True).stdout
        assert "glimra::" in needed
        assert not reference.protobuf_runtime_symbols(needed.splitlines()), path
