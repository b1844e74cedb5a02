"""Helpers for the tests, by job: build (the doubles and the stand-in CUDA
driver), fakes (tensor types, torch.cuda, recording kernels, the stand-in's
controls), entries (the kernel entries and their arguments) and runs (fresh
interpreters). Every public name is also reachable as support.<name>. The
fuzzer of the module's functions is support.fuzz, and the CUTLASS Python
DSL's kernels support.cute_dsl, each imported on its own."""

from .build import *  # noqa: F401,F403
from .build import REPO_DIR, TESTS_DIR  # noqa: F401
from .entries import *  # noqa: F401,F403
from .fakes import *  # noqa: F401,F403
from .runs import *  # noqa: F401,F403
