// The exception helper shared by the loader and the CUDA driver binding.
#pragma once

#include "module/bridge.h"

namespace tavrine {

/// Makes an exception of `type` carrying `text` (decoded as a file-system
/// string) the __cause__ of the exception currently set. Never fails: if the
/// cause cannot be made, the current exception stays as it is.
void attach_cause(PyObject *type, const char *text);

/// The exception currently set, taken out (none is set afterwards); null when
/// none is set.
PyObject *take_raised_exception();

/// Makes `earlier` (a reference the call takes over; null: nothing) the
/// __context__ of the current exception's __cause__, or of the exception
/// itself when it has no cause: a failure that came before it, shown with it.
void chain_earlier(PyObject *earlier);

}  // namespace tavrine
