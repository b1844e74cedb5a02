"""The tests of tavrine_kernels.ops, in an interpreter of their own.

tests/test_ops.py starts this suite in a fresh interpreter: the main test
process has its kernel entries resolved to the recording doubles, and the ops
need the host kernel libraries the package installs, found as a user's process
finds them (nothing set up beforehand). Run it alone with
``python -m pytest tests/ops``.
"""
import pytest

torch = pytest.importorskip("torch")


@pytest.fixture
def g():
    return torch.Generator().manual_seed(13)
