"""What the tests of the Python package share: the samples, the corpus, the
dibkit command (for reference pictures) and a fresh folder per test.

DIBKIT_SAMPLES, DIBKIT_CORPUS and DIBKIT_COMMAND name them; by default they
are found beside this source tree (../../samples, ../../../shared/corpus)
and the command in DIBKIT_PREFIX/bin or a build (build/*/bin)."""

import glob
import os
import shutil
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def _command():
    if os.environ.get("DIBKIT_COMMAND"):
        return os.environ["DIBKIT_COMMAND"]
    if os.environ.get("DIBKIT_PREFIX"):
        return os.path.join(os.environ["DIBKIT_PREFIX"], "bin", "dibkit")
    found = sorted(glob.glob(os.path.join(ROOT, "build", "*", "bin", "dibkit")))
    return found[0] if found else shutil.which("dibkit")


SAMPLES = os.environ.get("DIBKIT_SAMPLES", os.path.join(ROOT, "samples"))
CORPUS = os.environ.get("DIBKIT_CORPUS", os.path.join(os.path.dirname(ROOT), "shared", "corpus"))
COMMAND = _command()
KINDS = (".bmp", ".dib", ".rle", ".ico", ".cur")


def sample(name):
    return os.path.join(SAMPLES, name)


def family_files():
    """Every bitmap, icon and cursor of the corpus and the samples."""
    out = []
    for top in (CORPUS, SAMPLES):
        for folder, dirs, names in os.walk(top):
            dirs[:] = sorted(d for d in dirs if d != "ref")
            out += [os.path.join(folder, n) for n in sorted(names) if n.lower().endswith(KINDS)]
    return out


def convert(path, out, page=1):
    """`dibkit convert PATH OUT --page N`; the finished process."""
    return subprocess.run([COMMAND, "convert", path, out, "--page", str(page)],
                          capture_output=True, text=True)


@pytest.fixture
def work(tmp_path):
    return tmp_path
