// The emulated CUDA runtime: see cuda_runtime.h.
#pragma once
#include "cuda_runtime.h"
