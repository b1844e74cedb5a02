// The exception helper shared by the loader and the CUDA driver binding.
#pragma once

#include "module/bridge.h"

namespace tavrine {

/// Makes an exception of `type` carrying `text` (decoded as a file-system
/// string) the __cause__ of the exception currently set. Never fails: if the
/// cause cannot be made, the current exception stays as it is.
void attach_cause(PyObject *type, const char *text);

}  // namespace tavrine
