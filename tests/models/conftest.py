"""The model tier: pretrained models from the hub, loaded by name as a user
loads them (the hub's cache folder, HF_HOME), run through tavrine_kernels.ops
and compared with transformers and sentence-transformers running them
unmodified.

tests/test_models.py starts this suite in an interpreter of its own (the main
test process has its kernel entries resolved to the recording doubles). Run it
alone with ``python -m pytest tests/models``; it needs the ``models`` extra.
A model that cannot be downloaded makes the tests that need it skip, saying
why. Each model is loaded once per run. The figures (cosines, shares of
identical tokens) are printed at the end, each on a line starting with
"figure:".
"""
import pytest

pytest.importorskip("torch")
pytest.importorskip("transformers")
pytest.importorskip("sentence_transformers")

import tier  # noqa: E402


def pytest_terminal_summary(terminalreporter):
    for line in tier.FIGURES:
        terminalreporter.write_line(f"figure: {line}")
