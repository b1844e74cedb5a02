// The CUDA driver binding and the result check arrive with the cubin loader.
#include "module/bridge.h"
