"""Run GPU kernels on framework tensors without copying them.

The native bridge lives in ``tavrine_kernels._pybridge``; importing this
package loads nothing else (no torch, no kernel library, no CUDA driver).
"""


def __getattr__(name):
    # The version comes from the installed package's metadata, read on first
    # use so that importing the package stays light.
    if name == "__version__":
        from importlib.metadata import PackageNotFoundError, version

        try:
            value = version(__name__)
        except PackageNotFoundError:  # imported from a tree that was never installed
            value = "0+unknown"
        globals()["__version__"] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
