"""The glimra command line (console script and python -m glimrakit)."""
import os
import shutil
import subprocess
import sys

import pytest

import glimra

SCRIPT = shutil.which("glimra", path=os.path.dirname(sys.executable)) or "glimra"
LAUNCHERS = {"script": [SCRIPT], "module": [sys.executable, "-m", "glimrakit"]}


def run(args, cwd, launcher="module"):
    done = subprocess.run(LAUNCHERS[launcher] + list(args), cwd=str(cwd),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


@pytest.mark.parametrize("launcher", sorted(LAUNCHERS))
@pytest.mark.parametrize("args,generator", [
    (["example", "g.textproto"], glimra.GenerateExample),
    (["template", "g.textproto"], glimra.GenerateTemplate),
    (["template", "--no-comments", "g.textproto"], glimra.GenerateTemplateNoComment),
])
def test_generators_write_what_the_module_writes(launcher, args, generator, tmp_path):
    code, out, err = run(args, tmp_path, launcher)
    assert (code, out, err) == (0, "Done\n", "")
    generator(str(tmp_path / "expected.textproto"))
    assert (tmp_path / "g.textproto").read_bytes() == \
        (tmp_path / "expected.textproto").read_bytes()


def test_generator_failure_names_the_path(tmp_path):
    target = tmp_path / "missing" / "g.textproto"
    code, out, err = run(["example", str(target)], tmp_path)
    assert code == 1
    assert err.startswith("glimra: %s: " % target) and err.count("\n") == 1
    assert not target.parent.exists()


@pytest.mark.parametrize("args,words", [
    ([], "required: COMMAND"),
    (["paint", "x"], "invalid choice: 'paint'"),
    (["render"], "the following arguments are required: SCENE"),
    (["render", "a.textproto", "--threads", "0"], "must be at least 1"),
    (["render", "a.textproto", "--threads", "two"], "not a whole number"),
    (["render", "a.textproto", "--ambient", "nan"], "must be finite"),
    (["render", "a.textproto", "--ambient", "dim"], "not a number"),
    (["render", "a.textproto", "--colour"], "unrecognized arguments: --colour"),
    (["example"], "required: PATH"),
    (["template", "a", "b"], "unrecognized arguments: b"),
])
def test_usage_errors_exit_2(args, words, tmp_path):
    code, out, err = run(args, tmp_path)
    assert code == 2
    assert out == ""
    assert words in err
    assert os.listdir(tmp_path) == []
