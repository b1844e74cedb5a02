"""Run GPU kernels on framework tensors without copying them.

The native bridge lives in ``tavrine_kernels._pybridge``; importing this
package loads nothing else (no torch, no kernel library, no CUDA driver).
"""
