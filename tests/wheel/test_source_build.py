"""A build from source on a system without protobuf's or Eigen's files
stops at configuration with what to install, in plain words."""
import glob
import os
import shutil
import subprocess

import pytest

from hiding import ROOT, hiding_command

PROTOBUF = (["/usr/include/google"],
            glob.glob("/usr/lib/*/libprotobuf*") + glob.glob("/usr/lib/*/libprotoc*")
            + [p for p in [shutil.which("protoc")] if p])
EIGEN = (["/usr/include/eigen3", "/usr/share/eigen3", "/usr/lib/cmake/eigen3"], [])


@pytest.mark.parametrize("hidden, message", [
    (PROTOBUF, "The protobuf C++ library was not found"),
    (EIGEN, "Eigen 3.3 or newer was not found"),
], ids=["protobuf", "eigen"])
def test_configuration_names_what_is_missing(tmp_path, hidden, message):
    folders, files = hidden
    run = subprocess.run(
        hiding_command(folders, sorted({os.path.realpath(f) for f in files}),
                       ["cmake", "-S", ROOT, "-B", str(tmp_path), "-DGLIMRA_BUILD_MODULE=OFF"]),
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    assert run.returncode != 0
    assert message in " ".join(run.stdout.split()), run.stdout
