// Splitting a host kernel's rows over the process's thread pool
// (runtime/cpu_runtime.h):
//   - split_rows(count, bytes_per_row, f), for the element-wise kernels: on
//     the calling thread alone below two shares of kShareBytes, else as evenly
//     as the threads allow, down to a row a thread;
//   - parallel_rows(count, grain, f, align), for the products, whose shares
//     are calls that cost more than their bytes: shares of at least `grain`
//     rows, as evenly as the threads allow.
// Each calls f(begin, end) over the shares of [0, count).
#pragma once

#include <cstdint>
#include <type_traits>

#include "runtime/cpu_runtime.h"

namespace tavrine_host {

/// Rows per share so that a share moves about kShareBytes: a loop of less
/// than two such shares costs more in hand-overs than the threads gain.
constexpr int64_t kShareBytes = 64 * 1024;
inline int64_t grain_rows(int64_t bytes_per_row) {
  return bytes_per_row >= kShareBytes ? 1 : bytes_per_row <= 0 ? kShareBytes : kShareBytes / bytes_per_row;
}

/// The share size, a multiple of `align`, that spreads `count` rows evenly
/// over the threads, for a loop of `grain` rows a share: as many rounds of
/// shares as whole rounds of the threads fitted in (one where fewer), each
/// share larger or smaller. 64 rows of 4 on 15 threads were 16 shares, one
/// thread taking two (8 rows while the others did 4); now 13 shares of 5.
/// With `least`, never below grain.
inline int64_t even_share(int64_t count, int64_t grain, int64_t align, bool least) {
  const int64_t shares = (count + grain - 1) / grain;
  if (shares < 2) return grain;  // on the calling thread: the thread count is not asked
  const int64_t threads = tavrine_cpu_threads();
  if (threads < 2 || (least && shares <= threads)) return grain;
  const int64_t parts = threads * (shares > threads ? shares / threads : 1);
  int64_t even = (count + parts - 1) / parts;
  even = (even + align - 1) / align * align;
  return least && even < grain ? grain : even;
}

template <class F>
void run_shares(int64_t count, int64_t share, F &&f, bool in_turn) {
  using Fn = std::remove_reference_t<F>;
  tavrine_cpu_task *const task = [](void *context, int64_t begin, int64_t end) {
    (*static_cast<Fn *>(context))(begin, end);
  };
  void *const context = const_cast<void *>(static_cast<const void *>(&f));
  if (in_turn) {
    tavrine_cpu_parallel_for_in_turn(count, share, task, context);
  } else {
    tavrine_cpu_parallel_for(count, share, task, context);
  }
}

/// Element-wise rows: each thread a fixed run of them on torch's team, so that
/// the rows one op wrote are in the core that the next op reads them on.
template <class F>
void split_rows(int64_t count, int64_t bytes_per_row, F &&f) {
  run_shares(count, even_share(count, grain_rows(bytes_per_row), 1, false), f, false);
}

/// Shares of a product, taken in turn: their calls' times vary.
template <class F>
void parallel_rows(int64_t count, int64_t grain, F &&f, int64_t align = 1) {
  run_shares(count, even_share(count, grain < 1 ? 1 : grain, align, true), f, true);
}

}  // namespace tavrine_host
