"""The generated-call fuzzer of support/fuzz.py, for a bounded number of calls
in a fresh interpreter with the stand-in driver (TAVRINE_FUZZ_EXAMPLES sets
how many; CI keeps the default)."""
import os
import re

import pytest

import support

pytest.importorskip("hypothesis")


def test_generated_calls_end_with_a_result_or_an_exception():
    examples = int(os.environ.get("TAVRINE_FUZZ_EXAMPLES", "5000"))
    done = support.run_with_driver(f"from support import fuzz; fuzz.main({examples})")
    assert done.returncode == 0, done.stderr[-4000:]
    assert re.fullmatch(r"\d+ calls in \d+\.\d s\n", done.stdout), done.stdout
