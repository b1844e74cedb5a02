"""The benchmark's scripts borrow from each other (bench/run.py's parts:
candidates, timing, report): each must import in a fresh interpreter, so that
a move in one does not leave another behind unseen until the benchmarks run."""
import pytest

import support

BENCH = support.REPO_DIR / "bench"


@pytest.mark.parametrize("module", sorted(p.stem for p in BENCH.glob("*.py")))
def test_bench_module_imports(module):
    done = support.run_fresh(f"import sys; sys.path.insert(0, {str(BENCH)!r}); import {module}")
    assert done.returncode == 0, done.stderr
