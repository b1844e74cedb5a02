import sys
from pathlib import Path

# Lets the tests `import support` (the package tests/support).
_TESTS = str(Path(__file__).resolve().parent)
if _TESTS not in sys.path:
    sys.path.insert(0, _TESTS)

import pytest  # noqa: E402

import support  # noqa: E402

# tests/ops and tests/models run in interpreters of their own, started by
# tests/test_ops.py and tests/test_models.py: the kernel entries of this one
# are resolved to the recording doubles.
collect_ignore = ["ops", "models"]


@pytest.fixture(scope="session")
def bridge_ready():
    """The bridge in this interpreter, with torch.cuda answering its device
    queries and the recording kernels as its kernel directory."""
    from tavrine_kernels import _pybridge

    support.fake_torch_cuda()
    _pybridge._set_kernel_dir(str(support.kernels_dir()))
    return _pybridge


@pytest.fixture
def kernels_succeed():
    """Sets every recording kernel of the entries back to returning 0 after the test."""
    yield
    for entry in support.ENTRIES.values():
        support.recording(entry.base).rec_set_result(0)
