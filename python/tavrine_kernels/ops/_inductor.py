"""The operators without autograd as inductor lowers them: a call of the
public function with an output that inductor allocates.

Left to itself, inductor calls a custom operator through the dispatcher,
whose round trip into the Python implementation costs several times the
kernel of a small call (a compiled layer_norm, linear_residual, layer_norm
block on 64 x 64 spent most of its time there). For the functional operators
without autograd that have one fresh output, the lowerings here have inductor
write instead

    buf0 = empty_strided_cpu((64, 64), (64, 1), torch.float32)
    tavrine_kernels.ops.layer_norm(arg0_1, arg1_1, arg2_1, 1e-05, out=buf0)

the eager call of the public function with out=: the same checks (what the
graph fixed hits the signature cache; values, such as a freed storage, are
tested on every call), the same errors, and buffers that inductor plans and
reuses like its own. The names called are the package's public API, so a
graph kept in inductor's cache across versions still finds them.

They are registered on the first trace of such an operator (its fake
implementation runs first), since inductor is imported only by compiling.
Where inductor has no such interface, or writes C++ rather than Python (its
cpp_wrapper, AOTInductor), the operators stay dispatcher calls.
"""

import torch

# Operator -> (the public function its graph calls, the arguments that
# function takes by keyword only).
_CALLS = {
    "layer_norm": ("layer_norm", ()),
    "linear": ("linear", ()),
    "linear_residual": ("linear_residual", ()),
    "mlp_residual": ("mlp_residual", ("approximate",)),
    "moe_sum": ("moe_sum", ()),
    "rms_norm": ("rms_norm", ()),
    "silu_and_mul": ("silu_and_mul", ()),
}
_registered = False


def register(namespace):
    """Registers the lowerings of the operators in `namespace` (a
    torch.ops namespace) once per process; nothing if inductor lacks what they
    use."""
    global _registered
    if _registered:
        return
    _registered = True
    try:
        from torch._inductor import ir
        from torch._inductor.lowering import fallback_handler, register_lowering
        from torch._inductor.utils import convert_shape_to_inductor
        from torch._inductor.virtualized import V
        base = ir.ExternKernelOut
    except (ImportError, AttributeError):
        return

    class PublicCall(base):
        """kernel(*arguments, **keywords, out=buffer): `arguments` holds, in
        the operator's order, an input's index or a constant in a 1-tuple."""

        def __init__(self, layout, inputs, arguments, keywords, kernel):
            self.arguments = arguments
            super().__init__(layout, inputs, kwargs=keywords, python_kernel_name=kernel)

        def codegen_args(self):
            text = V.graph.wrapper_code.val_to_arg_str
            return [text(self.inputs[a] if a.__class__ is int else a[0])
                    for a in self.arguments]

        def codegen(self, wrapper):
            wrapper.add_import_once("import tavrine_kernels.ops")
            super().codegen(wrapper)

    def lowering(op, function, keyword_only):
        names = [a.name for a in op._schema.arguments]
        fallback = fallback_handler(op, add_to_fallback_set=False)
        kernel = f"tavrine_kernels.ops.{function}"

        def lower(*args, **kwargs):
            node = V.graph.current_node
            result = node.meta.get("val") if node is not None else None
            if (V.graph.cpp_wrapper or kwargs or len(args) != len(names)
                    or not isinstance(result, torch.Tensor)):
                return fallback(*args, **kwargs)
            inputs, arguments, keywords = [], [], {}
            for name, a in zip(names, args):
                tensor = isinstance(a, ir.IRNode)
                if name in keyword_only:
                    if tensor:
                        return fallback(*args)
                    keywords[name] = a
                elif tensor:
                    arguments.append(len(inputs))
                    inputs.append(ir.ExternKernel.realize_input(a))
                else:
                    arguments.append((a,))
            layout = ir.FixedLayout(result.device, result.dtype,
                                    convert_shape_to_inductor(result.shape))
            return ir.TensorBox.create(PublicCall(layout, inputs, arguments, keywords, kernel))

        register_lowering(op, type_promotion_kind=None)(lower)

    for name, (function, keyword_only) in _CALLS.items():
        try:
            lowering(getattr(namespace, name).default, function, keyword_only)
        except (AttributeError, TypeError):  # another inductor's interface: dispatcher calls
            return
