// Splitting a host kernel's rows over the process's thread pool
// (runtime/cpu_runtime.h): parallel_rows(count, grain, f) calls f(begin, end)
// over shares of [0, count) of at least `grain` rows each.
#pragma once

#include <cstdint>
#include <type_traits>

#include "runtime/cpu_runtime.h"

namespace tavrine_host {

/// Rows per share so that a share moves about kShareBytes: smaller shares
/// cost more in hand-overs than the threads gain.
constexpr int64_t kShareBytes = 64 * 1024;
inline int64_t grain_rows(int64_t bytes_per_row) {
  return bytes_per_row >= kShareBytes ? 1 : bytes_per_row <= 0 ? kShareBytes : kShareBytes / bytes_per_row;
}

template <class F>
void parallel_rows(int64_t count, int64_t grain, F &&f) {
  using Fn = std::remove_reference_t<F>;
  tavrine_cpu_parallel_for(
      count, grain, [](void *context, int64_t begin, int64_t end) { (*static_cast<Fn *>(context))(begin, end); },
      const_cast<void *>(static_cast<const void *>(&f)));
}

}  // namespace tavrine_host
