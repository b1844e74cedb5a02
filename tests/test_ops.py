"""tavrine_kernels.ops, run as its own suite (tests/ops) in a fresh interpreter:
this process has its kernel entries resolved to the recording doubles, and the
ops need the host kernels, found with nothing set up beforehand, as in a
user's process. The child's report is shown when it fails."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

import support

pytest.importorskip("torch")

OPS_SUITE = Path(__file__).resolve().parent / "ops"


def test_ops_suite_passes_in_an_interpreter_of_its_own():
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    if support.SANITIZER_PRELOAD:  # an uninstrumented interpreter needs the runtimes first
        env["LD_PRELOAD"] = support.SANITIZER_PRELOAD
    done = subprocess.run([sys.executable, "-m", "pytest", str(OPS_SUITE), "-q",
                           "-p", "no:cacheprovider", "-p", "no:logging"],
                          capture_output=True, text=True, check=False, timeout=1800, env=env,
                          cwd=OPS_SUITE.parent.parent)
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stdout[-12000:]}\n{done.stderr[-4000:]}"
