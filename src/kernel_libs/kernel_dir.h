// Where kernel libraries are found and opened from.
#pragma once

#include "platform/loader.h"

namespace tavrine {

/// Opens the kernel library of a base name from the kernel directory (the
/// override, else the package's directory): "lib<base><suffix>", then
/// "<base><suffix>". Returns the handle, or null with an exception.
void *load_kernel_library(const char *base_name);

}  // namespace tavrine
