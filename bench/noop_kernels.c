/* A no-op kernel library: the one export of a kernel library base name, with
 * its exact C signature from the kernel table (kernels/common/kernel_table.h),
 * returning 0 at once. Compiled once per base name with -DKERNEL_BASE=<base>
 * -DKERNEL_SYMBOL=<symbol>; every candidate of the benchmark calls the same
 * file. */
#include "kernel_table.h"

#if !defined(KERNEL_SYMBOL) || !defined(KERNEL_BASE)
#error "define KERNEL_SYMBOL and KERNEL_BASE to pick the kernel"
#endif

#define UNUSED(kind, name) (void)name;

__attribute__((visibility("default"))) int32_t KERNEL_SYMBOL(TAVRINE_PARAM_LIST(KERNEL_BASE)) {
  TAVRINE_PARAMS(KERNEL_BASE, UNUSED)
  (void)stream;
  return 0;
}
TAVRINE_CHECK_KERNEL_EXPORT(KERNEL_SYMBOL);
