// The SIMT emulation's runtime: launches, the fiber scheduler, barriers and
// warp shuffles, the runtime calls answered for host memory, and, in the
// counting build, the global-memory bytes each launch reads and writes.
//
// Every launch runs to completion on the calling thread before it returns.
// Its blocks run one at a time, in order or in a shuffled order; a block's
// threads are fibers (makecontext/swapcontext) resumed in rounds, in order or
// in a new shuffled order each round, each running until it waits at a
// barrier or a shuffle or returns. When no thread of a block can go on, the
// block is stuck: that is a defect (a barrier some threads never reach, a
// shuffle some lanes of its mask never reach), recorded, and the launch fails
// with cudaErrorLaunchFailure.
//
// Byte counts: the counting build compiles the kernel sources with the
// compiler's kernel-address instrumentation in its outline form, which calls
// __asan_load<N>_noabort / __asan_store<N>_noabort before each memory access
// of the kernel code; this file defines those calls and adds each access that
// falls in a watched buffer to that buffer's counts. Nothing else of the
// sanitizer is used, and this file itself is not instrumented.
#include <ucontext.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cuda_runtime.h"

#if defined(__SANITIZE_ADDRESS__)
#define TAVRINE_SIMT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRINE_SIMT_ASAN 1
#endif
#endif

#if defined(TAVRINE_SIMT_ASAN)
extern "C" void __sanitizer_start_switch_fiber(void **fake_stack_save, const void *bottom, size_t size);
extern "C" void __sanitizer_finish_switch_fiber(void *fake_stack_save, const void **bottom_old,
                                                size_t *size_old);
extern "C" void __asan_unpoison_memory_region(void const volatile *address, size_t size);
#endif

#define TAVRINE_SIMT_API extern "C" __attribute__((visibility("default")))

uint3 threadIdx, blockIdx;
dim3 blockDim, gridDim;

namespace tavrine_simt {
namespace {

// ---- fiber switches, told to AddressSanitizer when it is on ---------------------------------

void start_switch(void **save, const void *bottom, size_t size) {
#if defined(TAVRINE_SIMT_ASAN)
  __sanitizer_start_switch_fiber(save, bottom, size);
#else
  (void)save, (void)bottom, (void)size;
#endif
}

void finish_switch(void *save, const void **bottom, size_t *size) {
#if defined(TAVRINE_SIMT_ASAN)
  __sanitizer_finish_switch_fiber(save, bottom, size);
#else
  (void)save, (void)bottom, (void)size;
#endif
}

// ---- state -----------------------------------------------------------------------------------

constexpr int kWarp = 32;
constexpr size_t kStackBytes = 256 << 10;
constexpr size_t kGuardBytes = 4096;
constexpr unsigned kMaxThreads = 1024;
constexpr size_t kMaxShared = 48 << 10;

enum State { kReady, kRunning, kAtBarrier, kAtShuffle, kWaitExchange, kDone, kStopped };

struct Fiber {
  ucontext_t context;
  char *stack = nullptr;  // kStackBytes above a guard page
  State state = kDone;
  uint3 thread{};
  unsigned linear = 0;
  void *fake_stack = nullptr;
  // The counting build: how often the thread has run each access (by the
  // address of its instruction), which names the warp instruction an access
  // belongs to.
  std::unordered_map<uintptr_t, uint32_t> executions;
};

/// One access of a warp instruction: the instruction, its run (the n-th time
/// the lanes run it), the address and size.
struct Access {
  uintptr_t instruction, address;
  uint32_t run, size;
  bool operator==(const Access &) const = default;
};
struct AccessHash {
  size_t operator()(const Access &a) const {
    uint64_t h = a.instruction * 0x9e3779b97f4a7c15ull ^ a.address;
    h = (h ^ (h >> 29)) * 0xbf58476d1ce4e5b9ull ^ (uint64_t{a.run} << 32 | a.size);
    return static_cast<size_t>(h ^ (h >> 32));
  }
};

/// One warp's shuffle in progress: the lanes of `mask` put their values in
/// until all have arrived, then each reads its source lane's; the next
/// shuffle waits until every lane has read (`unread`).
struct Warp {
  uint32_t mask = 0, arrived = 0, unread = 0;
  ShuffleKind kind = kShuffleIndex;
  int width = kWarp;
  uint64_t value[kWarp] = {};
  // The counting build: the accesses the warp's lanes have made in watched
  // buffers; a lane asking for an access another lane of the same warp
  // instruction made (a broadcast) moves no more bytes.
  std::unordered_set<Access, AccessHash> accesses;
};

struct Watched {
  std::string name;
  uintptr_t begin = 0, end = 0;
  uint64_t read = 0, written = 0;            // as each lane asks
  uint64_t warp_read = 0, warp_written = 0;  // once per warp instruction
  // Per byte: 1 read, 2 written, in this launch; each byte once per direction
  // (distinct), the traffic when a cache serves what is accessed again.
  std::vector<uint8_t> touched;
};

std::mutex launch_lock;
cudaError_t last_error = cudaSuccess;
int current_device = 0;
uint64_t schedule_seed = 0;
uint32_t grid_cap = 0;
int multiprocessors = 4;

std::vector<Fiber> fibers;
std::vector<Warp> warps;
unsigned block_threads = 0, barrier_arrived = 0;
Fiber *running = nullptr;
ucontext_t scheduler;
const void *scheduler_bottom = nullptr;
size_t scheduler_size = 0;
void (*kernel_body)(void *) = nullptr;
void *kernel_context = nullptr;
bool block_failed = false;

bool probe = false;
std::string kernel_name;
unsigned kernel_bounds = 0;

bool counting = false;  // inside a launch of the counting build
std::vector<Watched> watched;
std::string launches;  // JSON objects, comma-separated
std::vector<std::string> defects;

void set_error(cudaError_t error) {
  if (error != cudaSuccess) last_error = error;
}

// ---- random schedules -------------------------------------------------------------------------

uint64_t rng_state = 0;

uint64_t next_random() {  // splitmix64
  uint64_t z = (rng_state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

/// 0 .. n-1, in order for schedule 0, else shuffled.
void order(std::vector<unsigned> &out, size_t n) {
  out.resize(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned>(i);
  if (schedule_seed == 0) return;
  for (size_t i = n; i > 1; --i) std::swap(out[i - 1], out[next_random() % i]);
}

// ---- text --------------------------------------------------------------------------------------

std::string format(const char *pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *pattern, ...) {
  char text[512];
  va_list args;
  va_start(args, pattern);
  vsnprintf(text, sizeof text, pattern, args);
  va_end(args);
  return text;
}

/// "0-15, 17" for the set bits of `lanes`, offset by `first`.
std::string lane_list(uint32_t lanes, unsigned first = 0) {
  std::string text;
  for (int i = 0; i < kWarp;) {
    if (!(lanes >> i & 1u)) {
      ++i;
      continue;
    }
    int j = i;
    while (j + 1 < kWarp && (lanes >> (j + 1) & 1u)) ++j;
    if (!text.empty()) text += ", ";
    text += j == i ? format("%u", first + i) : format("%u-%u", first + i, first + j);
    i = j + 1;
  }
  return text;
}

std::string where() {
  return format("%s, block (%u, %u, %u)", kernel_name.c_str(), blockIdx.x, blockIdx.y, blockIdx.z);
}

void add_defect(const std::string &text) {
  defects.push_back(text);
  std::fprintf(stderr, "SIMT defect: %s\n", text.c_str());
}

std::string json_string(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// ---- fibers ------------------------------------------------------------------------------------

void suspend(State state) {
  Fiber *f = running;
  f->state = state;
  start_switch(&f->fake_stack, scheduler_bottom, scheduler_size);
  swapcontext(&f->context, &scheduler);
  finish_switch(f->fake_stack, &scheduler_bottom, &scheduler_size);
}

/// Records a defect of the running thread's block and stops the thread for good.
[[noreturn]] void fail(const std::string &text) {
  add_defect(where() + ": " + text);
  block_failed = true;
  suspend(kStopped);
  __builtin_unreachable();
}

void fiber_main() {
  finish_switch(nullptr, &scheduler_bottom, &scheduler_size);
  kernel_body(kernel_context);
  running->state = kDone;
  start_switch(nullptr, scheduler_bottom, scheduler_size);
  swapcontext(&running->context, &scheduler);
}

void resume(Fiber &f) {
  running = &f;
  threadIdx = f.thread;
  f.state = kRunning;
  void *fake = nullptr;
  start_switch(&fake, f.stack, kStackBytes);
  swapcontext(&scheduler, &f.context);
  finish_switch(fake, nullptr, nullptr);
  running = nullptr;
}

void start_fiber(Fiber &f) {
  if (!f.stack) {
    void *memory = mmap(nullptr, kStackBytes + kGuardBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) {
      std::perror("SIMT emulation: fiber stack");
      std::abort();
    }
    mprotect(memory, kGuardBytes, PROT_NONE);  // a stack overflow faults here
    f.stack = static_cast<char *>(memory) + kGuardBytes;
  }
#if defined(TAVRINE_SIMT_ASAN)
  // A thread stopped in an earlier launch may have left its frames poisoned.
  __asan_unpoison_memory_region(f.stack, kStackBytes);
#endif
  getcontext(&f.context);
  f.context.uc_stack.ss_sp = f.stack;
  f.context.uc_stack.ss_size = kStackBytes;
  f.context.uc_link = nullptr;
  makecontext(&f.context, fiber_main, 0);
  f.fake_stack = nullptr;
  f.executions.clear();
  f.state = kReady;
}

void wake(unsigned warp, State waiting) {
  const unsigned first = warp * kWarp, last = std::min(first + kWarp, block_threads);
  for (unsigned i = first; i < last; ++i) {
    if (fibers[i].state == waiting) fibers[i].state = kReady;
  }
}

/// What stops a block in which no thread can go on.
void diagnose_stuck_block() {
  std::string text;
  const unsigned warp_count = (block_threads + kWarp - 1) / kWarp;
  for (unsigned w = 0; w < warp_count; ++w) {
    const Warp &warp = warps[w];
    if (warp.arrived == 0) continue;
    const uint32_t missing = warp.mask & ~warp.arrived;
    uint32_t exited = 0, at_barrier = 0, absent = 0;
    for (int lane = 0; lane < kWarp; ++lane) {
      if (!(missing >> lane & 1u)) continue;
      const unsigned t = w * kWarp + lane;
      if (t >= block_threads) absent |= 1u << lane;
      else if (fibers[t].state == kDone) exited |= 1u << lane;
      else if (fibers[t].state == kAtBarrier) at_barrier |= 1u << lane;
    }
    text = format("warp %u waits at a shuffle of mask 0x%08x that lanes %s never reach", w, warp.mask,
                  lane_list(missing).c_str());
    if (exited) text += " (exited: " + lane_list(exited) + ")";
    if (at_barrier) text += " (waiting at __syncthreads: " + lane_list(at_barrier) + ")";
    if (absent) text += " (not in the block: " + lane_list(absent) + ")";
    add_defect(where() + ": " + text);
    return;
  }
  unsigned done = 0, shuffling = 0;
  for (unsigned i = 0; i < block_threads; ++i) {
    done += fibers[i].state == kDone;
    shuffling += fibers[i].state == kAtShuffle;
  }
  text = format("__syncthreads reached by %u of the block's %u threads (%u exited, %u at a shuffle)",
                barrier_arrived, block_threads, done, shuffling);
  add_defect(where() + ": " + text);
}

/// Runs one block; false when it failed.
bool run_block(const dim3 &block) {
  block_threads = block.x * block.y * block.z;
  barrier_arrived = 0;
  block_failed = false;
  if (fibers.size() < block_threads) fibers.resize(block_threads);
  warps.assign((block_threads + kWarp - 1) / kWarp, Warp{});
  for (unsigned i = 0; i < block_threads; ++i) {
    Fiber &f = fibers[i];
    f.linear = i;
    f.thread = {i % block.x, i / block.x % block.y, i / (block.x * block.y)};
    start_fiber(f);
  }
  std::vector<unsigned> round;
  for (;;) {
    order(round, block_threads);
    bool ran = false, all_done = true;
    for (unsigned i : round) {
      if (fibers[i].state == kReady) {
        resume(fibers[i]);
        ran = true;
        if (block_failed) return false;
      }
    }
    for (unsigned i = 0; i < block_threads; ++i) all_done = all_done && fibers[i].state == kDone;
    if (all_done) return true;
    if (!ran) {
      diagnose_stuck_block();
      return false;
    }
  }
}

std::string dims(const dim3 &d) { return format("[%u, %u, %u]", d.x, d.y, d.z); }

void record_launch(const Config &config, const dim3 &grid, cudaError_t error) {
  std::string record = "{\"kernel\": " + json_string(kernel_name) + ", \"grid\": " + dims(grid) +
                       ", \"requested_grid\": " + dims(config.grid) + ", \"block\": " + dims(config.block) +
                       format(", \"shared\": %zu, \"error\": %d, \"buffers\": {", config.shared, error);
  for (size_t i = 0; i < watched.size(); ++i) {
    const Watched &w = watched[i];
    uint64_t read_unique = 0, written_unique = 0;
    for (uint8_t t : w.touched) read_unique += t & 1u, written_unique += (t >> 1) & 1u;
    record += (i ? ", " : "") + json_string(w.name) +
              format(": {\"bytes\": %zu, \"read\": %llu, \"written\": %llu, \"warp_read\": %llu, "
                     "\"warp_written\": %llu, \"read_unique\": %llu, \"written_unique\": %llu, "
                     "\"distinct\": %llu}",
                     w.touched.size(), static_cast<unsigned long long>(w.read),
                     static_cast<unsigned long long>(w.written), static_cast<unsigned long long>(w.warp_read),
                     static_cast<unsigned long long>(w.warp_written), static_cast<unsigned long long>(read_unique),
                     static_cast<unsigned long long>(written_unique),
                     static_cast<unsigned long long>(read_unique + written_unique));
  }
  record += "}}";
  if (!launches.empty()) launches += ", ";
  launches += record;
}

cudaError_t check_config(const Config &c) {
  const dim3 &b = c.block, &g = c.grid;
  if (b.x == 0 || b.y == 0 || b.z == 0 || b.x > 1024 || b.y > 1024 || b.z > 64 ||
      static_cast<uint64_t>(b.x) * b.y * b.z > kMaxThreads) {
    return cudaErrorInvalidConfiguration;
  }
  if (g.x == 0 || g.y == 0 || g.z == 0 || g.x > 0x7fffffffu || g.y > 65535 || g.z > 65535) {
    return cudaErrorInvalidConfiguration;
  }
  if (c.shared > kMaxShared) return cudaErrorInvalidValue;
  if (kernel_bounds != 0 && b.x * b.y * b.z > kernel_bounds) return cudaErrorLaunchOutOfResources;
  return cudaSuccess;
}

}  // namespace

bool probing() { return probe; }

void describe(const char *name, unsigned bounds) {
  kernel_name = name;
  kernel_bounds = bounds;
}

void run(const Config &config, void (*body)(void *), void *context) {
  std::lock_guard<std::mutex> hold(launch_lock);
  kernel_body = body;
  kernel_context = context;
  kernel_name = "(a kernel without TAVRINE_SIMT_KERNEL)";
  kernel_bounds = 0;
  probe = true;
  body(context);  // the kernel returns at TAVRINE_SIMT_KERNEL, naming itself
  probe = false;

  dim3 grid = config.grid;
  if (grid_cap) grid = dim3(std::min(grid.x, grid_cap), std::min(grid.y, grid_cap), std::min(grid.z, grid_cap));
  for (Watched &w : watched) {
    w.read = w.written = w.warp_read = w.warp_written = 0;
    std::fill(w.touched.begin(), w.touched.end(), 0);
  }
  cudaError_t error = check_config(config);
  if (error == cudaSuccess) {
    gridDim = grid;
    blockDim = config.block;
    rng_state = schedule_seed;
    const size_t blocks = static_cast<size_t>(grid.x) * grid.y * grid.z;
    std::vector<unsigned> sequence;
    order(sequence, blocks);
#if defined(TAVRINE_SIMT_COUNTING)
    counting = true;
#endif
    for (unsigned b : sequence) {
      blockIdx = {b % grid.x, b / grid.x % grid.y, b / (grid.x * grid.y)};
      if (!run_block(config.block)) {
        error = cudaErrorLaunchFailure;
        break;
      }
    }
    counting = false;
  }
  record_launch(config, grid, error);
  set_error(error);
}

uint64_t shuffle(uint32_t mask, uint64_t bits, ShuffleKind kind, int operand, int width) {
  Fiber *f = running;
  const int lane = static_cast<int>(f->linear % kWarp);
  const uint32_t bit = 1u << lane;
  Warp &w = warps[f->linear / kWarp];
  if (!(mask & bit)) fail(format("lane %d calls a shuffle whose mask 0x%08x leaves it out", lane, mask));
  if (width < 1 || width > kWarp || (width & (width - 1))) fail(format("a shuffle of width %d", width));
  while (w.unread) suspend(kWaitExchange);
  if (w.arrived == 0) {
    w.mask = mask, w.kind = kind, w.width = width;
  } else if (w.mask != mask || w.kind != kind || w.width != width) {
    fail(format("lane %d meets lanes %s at a shuffle of mask 0x%08x with mask 0x%08x", lane,
                lane_list(w.arrived).c_str(), w.mask, mask));
  }
  w.value[lane] = bits;
  w.arrived |= bit;
  if (w.arrived == w.mask) {
    w.unread = w.mask;
    w.arrived = 0;
    wake(f->linear / kWarp, kAtShuffle);
    suspend(kReady);
  } else {
    suspend(kAtShuffle);
  }
  const int base = lane & ~(width - 1);
  int source = lane;
  switch (kind) {
    case kShuffleIndex: source = base + (operand & (width - 1)); break;
    case kShuffleUp: source = lane - base >= operand ? lane - operand : lane; break;
    case kShuffleDown: source = lane - base + operand < width ? lane + operand : lane; break;
    case kShuffleXor: source = (lane ^ operand) < base + width ? (lane ^ operand) : lane; break;
  }
  if (source < 0 || source >= kWarp || !(w.mask >> source & 1u)) {
    fail(format("lane %d reads lane %d, outside the shuffle's mask 0x%08x", lane, source, w.mask));
  }
  const uint64_t result = w.value[source];
  w.unread &= ~bit;
  if (!w.unread) wake(f->linear / kWarp, kWaitExchange);
  return result;
}

void barrier() {
  if (++barrier_arrived == block_threads) {
    barrier_arrived = 0;
    for (unsigned i = 0; i < block_threads; ++i) {
      if (fibers[i].state == kAtBarrier) fibers[i].state = kReady;
    }
    suspend(kReady);
  } else {
    suspend(kAtBarrier);
  }
}

void warp_barrier(uint32_t mask) { (void)shuffle(mask, 0, kShuffleXor, 0, kWarp); }

// ---- byte counts ---------------------------------------------------------------------------------

namespace {

/// Adds an access of the running thread, made by the instruction at
/// `instruction`, to the counts of the watched buffers it falls in.
void count(uintptr_t address, size_t size, bool write, uintptr_t instruction) {
  if (!counting || !running) return;
  bool first_in_warp = true;
  bool any = false;
  for (const Watched &w : watched) any = any || (address < w.end && address + size > w.begin);
  if (any) {
    const uint32_t run = running->executions[instruction]++;
    first_in_warp = warps[running->linear / kWarp]
                        .accesses.insert(Access{instruction, address, run, static_cast<uint32_t>(size)})
                        .second;
  }
  for (Watched &w : watched) {
    const uintptr_t begin = std::max(address, w.begin), end = std::min(address + size, w.end);
    if (begin >= end) continue;
    (write ? w.written : w.read) += end - begin;
    if (first_in_warp) (write ? w.warp_written : w.warp_read) += end - begin;
    for (uintptr_t a = begin; a < end; ++a) w.touched[a - w.begin] |= write ? 2u : 1u;
  }
}

}  // namespace
}  // namespace tavrine_simt

#if defined(TAVRINE_SIMT_COUNTING)
#define TAVRINE_SIMT_HOOK extern "C" __attribute__((visibility("hidden")))
// The instruction of an access: the address the hook returns to.
#define TAVRINE_SIMT_HERE reinterpret_cast<uintptr_t>(__builtin_return_address(0))
#define TAVRINE_SIMT_ACCESS(n)                                          \
  TAVRINE_SIMT_HOOK void __asan_load##n##_noabort(uintptr_t a) {        \
    tavrine_simt::count(a, n, false, TAVRINE_SIMT_HERE);                \
  }                                                                     \
  TAVRINE_SIMT_HOOK void __asan_store##n##_noabort(uintptr_t a) {       \
    tavrine_simt::count(a, n, true, TAVRINE_SIMT_HERE);                 \
  }
TAVRINE_SIMT_ACCESS(1)
TAVRINE_SIMT_ACCESS(2)
TAVRINE_SIMT_ACCESS(4)
TAVRINE_SIMT_ACCESS(8)
TAVRINE_SIMT_ACCESS(16)
TAVRINE_SIMT_HOOK void __asan_loadN_noabort(uintptr_t a, size_t n) {
  tavrine_simt::count(a, n, false, TAVRINE_SIMT_HERE);
}
TAVRINE_SIMT_HOOK void __asan_storeN_noabort(uintptr_t a, size_t n) {
  tavrine_simt::count(a, n, true, TAVRINE_SIMT_HERE);
}
// The copies the compiler turns into calls (a struct assigned, a loop of
// copies): the instrumentation leaves them to the library functions, so the
// build renames memcpy, memmove and memset in the kernel objects to these.
namespace {
void *copy(void *to, const void *from, size_t n, uintptr_t instruction) {
  tavrine_simt::count(reinterpret_cast<uintptr_t>(from), n, false, instruction);
  tavrine_simt::count(reinterpret_cast<uintptr_t>(to), n, true, instruction + 1);
  return std::memmove(to, from, n);
}
void *fill(void *to, int value, size_t n, uintptr_t instruction) {
  tavrine_simt::count(reinterpret_cast<uintptr_t>(to), n, true, instruction);
  return std::memset(to, value, n);
}
}  // namespace
TAVRINE_SIMT_HOOK void *tavrine_simt_memcpy(void *to, const void *from, size_t n) {
  return copy(to, from, n, TAVRINE_SIMT_HERE);
}
TAVRINE_SIMT_HOOK void *tavrine_simt_memmove(void *to, const void *from, size_t n) {
  return copy(to, from, n, TAVRINE_SIMT_HERE);
}
TAVRINE_SIMT_HOOK void *tavrine_simt_memset(void *to, int value, size_t n) {
  return fill(to, value, n, TAVRINE_SIMT_HERE);
}
TAVRINE_SIMT_HOOK void *__asan_memcpy(void *to, const void *from, size_t n) {
  return copy(to, from, n, TAVRINE_SIMT_HERE);
}
TAVRINE_SIMT_HOOK void *__asan_memmove(void *to, const void *from, size_t n) {
  return copy(to, from, n, TAVRINE_SIMT_HERE);
}
TAVRINE_SIMT_HOOK void *__asan_memset(void *to, int value, size_t n) { return fill(to, value, n, TAVRINE_SIMT_HERE); }
TAVRINE_SIMT_HOOK void __asan_handle_no_return() {}
#endif

// ---- the runtime calls, answered for host memory: one device, 0, whose memory is all memory ------

using namespace tavrine_simt;

extern "C" {
cudaError_t cudaGetDevice(int *device) {
  *device = current_device;
  return cudaSuccess;
}

}  // extern "C"

// The driver's handle types as the kernel libraries declare them
// (cuda_kernel.h): their calls through the pointers found below then have
// the exact types of these functions, which UndefinedBehaviorSanitizer checks.
namespace tavrine_cuda::driver {
struct DriverContext;
struct DriverModule;
}  // namespace tavrine_cuda::driver

namespace {
using Context = tavrine_cuda::driver::DriverContext *;
using Module = tavrine_cuda::driver::DriverModule *;

// CUresult values
constexpr int kDriverSuccess = 0, kDriverInvalidValue = 1, kDriverInvalidDevice = 101,
              kDriverInvalidContext = 201, kDriverInvalidHandle = 400;

// The one context, device 0's primary one, and the library's one module: their
// addresses are the handles.
char primary_context_object, module_object;
Context const primary_context = reinterpret_cast<Context>(&primary_context_object);
Module const library_module = reinterpret_cast<Module>(&module_object);
// The module's one function: the last one asked about (cuFuncGetModule).
cudaFunction_t module_function = nullptr;

// Each thread's context stack, its top current; empty or a null top: none current.
thread_local std::vector<Context> context_stack;
thread_local cudaStreamCaptureMode capture_mode = cudaStreamCaptureModeGlobal;

Context current() { return context_stack.empty() ? nullptr : context_stack.back(); }

int context_get_current(Context *context) {
  if (!context) return kDriverInvalidValue;
  *context = current();
  return kDriverSuccess;
}

int context_set_current(Context context) {
  if (context && context != primary_context) return kDriverInvalidContext;
  if (context_stack.empty()) {
    if (context) context_stack.push_back(context);
  } else if (context) {
    context_stack.back() = context;
  } else {
    context_stack.pop_back();
  }
  return kDriverSuccess;
}

int context_push_current(Context context) {
  if (context != primary_context) return kDriverInvalidContext;
  context_stack.push_back(context);
  return kDriverSuccess;
}

int context_pop_current(Context *context) {
  if (context_stack.empty()) return kDriverInvalidContext;
  if (context) *context = context_stack.back();
  context_stack.pop_back();
  return kDriverSuccess;
}

int context_get_device(int *device) {
  if (!device) return kDriverInvalidValue;
  if (!current()) return kDriverInvalidContext;
  *device = 0;
  return kDriverSuccess;
}

/// Every named stream belongs to the one context; the special handles to
/// the current one.
int stream_get_context(cudaStream_t stream, Context *context) {
  if (!context) return kDriverInvalidValue;
  const uintptr_t handle = reinterpret_cast<uintptr_t>(stream);
  if (handle == 0 || stream == cudaStreamLegacy || stream == cudaStreamPerThread) {
    if (!current()) return kDriverInvalidContext;
    *context = current();
  } else {
    *context = primary_context;
  }
  return kDriverSuccess;
}

int device_get(int *device, int ordinal) {
  if (!device) return kDriverInvalidValue;
  if (ordinal != 0) return kDriverInvalidDevice;
  *device = 0;
  return kDriverSuccess;
}

int primary_context_retain(Context *context, int device) {
  if (!context) return kDriverInvalidValue;
  if (device != 0) return kDriverInvalidDevice;
  *context = primary_context;
  return kDriverSuccess;
}

int function_get_module(Module *module, cudaFunction_t function) {
  if (!module || !function) return kDriverInvalidValue;
  module_function = function;
  *module = library_module;
  return kDriverSuccess;
}

int module_get_function_count(unsigned *count, Module module) {
  if (!count) return kDriverInvalidValue;
  if (module != library_module) return kDriverInvalidHandle;
  *count = 1;
  return kDriverSuccess;
}

int module_enumerate_functions(cudaFunction_t *functions, unsigned count, Module module) {
  if (!functions && count) return kDriverInvalidValue;
  if (module != library_module) return kDriverInvalidHandle;
  if (count > 0) functions[0] = module_function;
  return kDriverSuccess;
}

int function_load(cudaFunction_t function) { return function ? kDriverSuccess : kDriverInvalidHandle; }

struct EntryPoint {
  const char *name;
  void *function;
};

const EntryPoint entry_points[] = {
    {"cuCtxGetCurrent", reinterpret_cast<void *>(context_get_current)},
    {"cuCtxSetCurrent", reinterpret_cast<void *>(context_set_current)},
    {"cuCtxPushCurrent", reinterpret_cast<void *>(context_push_current)},
    {"cuCtxPopCurrent", reinterpret_cast<void *>(context_pop_current)},
    {"cuCtxGetDevice", reinterpret_cast<void *>(context_get_device)},
    {"cuStreamGetCtx", reinterpret_cast<void *>(stream_get_context)},
    {"cuDeviceGet", reinterpret_cast<void *>(device_get)},
    {"cuDevicePrimaryCtxRetain", reinterpret_cast<void *>(primary_context_retain)},
    {"cuFuncGetModule", reinterpret_cast<void *>(function_get_module)},
    {"cuModuleGetFunctionCount", reinterpret_cast<void *>(module_get_function_count)},
    {"cuModuleEnumerateFunctions", reinterpret_cast<void *>(module_enumerate_functions)},
    {"cuFuncLoad", reinterpret_cast<void *>(function_load)},
};
}  // namespace

extern "C" {
cudaError_t cudaSetDevice(int device) {
  if (device != 0) {
    set_error(cudaErrorInvalidDevice);
    return cudaErrorInvalidDevice;
  }
  current_device = device;
  if (!current()) context_set_current(primary_context);
  return cudaSuccess;
}

cudaError_t cudaGetDriverEntryPointByVersion(const char *symbol, void **function, unsigned int,
                                             unsigned long long, enum cudaDriverEntryPointQueryResult *status) {
  void *found = nullptr;
  for (const EntryPoint &entry : entry_points) {
    if (std::strcmp(symbol, entry.name) == 0) found = entry.function;
  }
  *function = found;
  if (status) *status = found ? cudaDriverEntryPointSuccess : cudaDriverEntryPointSymbolNotFound;
  return cudaSuccess;
}

cudaError_t cudaThreadExchangeStreamCaptureMode(enum cudaStreamCaptureMode *mode) {
  if (!mode) {
    set_error(cudaErrorInvalidValue);
    return cudaErrorInvalidValue;
  }
  std::swap(*mode, capture_mode);
  return cudaSuccess;
}

cudaError_t cudaGetFuncBySymbol(cudaFunction_t *function, const void *symbol) {
  if (!function || !symbol) {
    set_error(cudaErrorInvalidValue);
    return cudaErrorInvalidValue;
  }
  *function = reinterpret_cast<cudaFunction_t>(const_cast<void *>(symbol));
  return cudaSuccess;
}

cudaError_t cudaGetDriverEntryPoint(const char *symbol, void **function, unsigned long long flags,
                                    enum cudaDriverEntryPointQueryResult *status) {
  return cudaGetDriverEntryPointByVersion(symbol, function, 13000, flags, status);
}

cudaError_t cudaGetDeviceCount(int *count) {
  *count = 1;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int *value, enum cudaDeviceAttr attribute, int device) {
  if (device != 0) {
    set_error(cudaErrorInvalidDevice);
    return cudaErrorInvalidDevice;
  }
  switch (attribute) {
    case cudaDevAttrMaxThreadsPerBlock: *value = kMaxThreads; break;
    case cudaDevAttrMaxBlockDimX: case cudaDevAttrMaxBlockDimY: *value = 1024; break;
    case cudaDevAttrMaxBlockDimZ: *value = 64; break;
    case cudaDevAttrMaxGridDimX: *value = 0x7fffffff; break;
    case cudaDevAttrMaxGridDimY: case cudaDevAttrMaxGridDimZ: *value = 65535; break;
    case cudaDevAttrMaxSharedMemoryPerBlock: *value = static_cast<int>(kMaxShared); break;
    case cudaDevAttrWarpSize: *value = kWarp; break;
    case cudaDevAttrMultiProcessorCount: *value = multiprocessors; break;
    default: set_error(cudaErrorInvalidValue); return cudaErrorInvalidValue;
  }
  return cudaSuccess;
}

cudaError_t cudaPointerGetAttributes(struct cudaPointerAttributes *attributes, const void *pointer) {
  if (!attributes) {
    set_error(cudaErrorInvalidValue);
    return cudaErrorInvalidValue;
  }
  *attributes = {pointer ? cudaMemoryTypeDevice : cudaMemoryTypeUnregistered, pointer ? 0 : -1,
                 const_cast<void *>(pointer), nullptr};
  return cudaSuccess;
}

cudaError_t cudaStreamIsCapturing(cudaStream_t, enum cudaStreamCaptureStatus *status) {
  *status = cudaStreamCaptureStatusNone;
  return cudaSuccess;
}

cudaError_t cudaStreamGetDevice(cudaStream_t, int *device) {
  *device = current_device;
  return cudaSuccess;
}

cudaError_t cudaGetLastError(void) {
  const cudaError_t error = last_error;
  last_error = cudaSuccess;
  return error;
}

cudaError_t cudaPeekAtLastError(void) { return last_error; }

const char *cudaGetErrorName(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "cudaSuccess";
    case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
    case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
    case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
    case cudaErrorCallRequiresNewerDriver: return "cudaErrorCallRequiresNewerDriver";
    case cudaErrorNoDevice: return "cudaErrorNoDevice";
    case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
    case cudaErrorLaunchOutOfResources: return "cudaErrorLaunchOutOfResources";
    case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
    case cudaErrorNotSupported: return "cudaErrorNotSupported";
  }
  return "cudaErrorUnknown";
}

const char *cudaGetErrorString(cudaError_t error) { return cudaGetErrorName(error); }
}

// ---- control, for the tests (ctypes) -------------------------------------------------------------

/// 0: blocks and threads in order; any other seed: shuffled blocks, and the
/// threads of a block in a new shuffled order at every round.
TAVRINE_SIMT_API void tavrine_simt_schedule(uint64_t seed) { schedule_seed = seed; }

/// Cuts every grid dimension to at most `cap` blocks (0: no cut), as a device
/// with fewer blocks to give would: a kernel whose loops stride by gridDim
/// covers the rest.
TAVRINE_SIMT_API void tavrine_simt_grid_cap(uint32_t cap) { grid_cap = cap; }

/// What cudaDeviceGetAttribute answers for the multiprocessor count.
TAVRINE_SIMT_API void tavrine_simt_multiprocessors(int32_t count) { multiprocessors = count; }

/// 1 in the counting build, which counts the watched buffers' bytes.
TAVRINE_SIMT_API int32_t tavrine_simt_counts_bytes(void) {
#if defined(TAVRINE_SIMT_COUNTING)
  return 1;
#else
  return 0;
#endif
}

/// Counts the bytes each launch reads and writes in [address, address + bytes)
/// under `name` (the counting build only).
TAVRINE_SIMT_API void tavrine_simt_watch(const char *name, const void *address, uint64_t bytes) {
  Watched w;
  w.name = name;
  w.begin = reinterpret_cast<uintptr_t>(address);
  w.end = w.begin + bytes;
  w.touched.assign(bytes, 0);
  watched.push_back(std::move(w));
}

TAVRINE_SIMT_API void tavrine_simt_unwatch(void) { watched.clear(); }

/// The launches and defects since the last call, as JSON: {"counts_bytes": 0 or
/// 1, "launches": [{"kernel", "grid" (as run), "requested_grid", "block",
/// "shared", "error", "buffers": {name: {"bytes", "read", "written",
/// "warp_read", "warp_written", "read_unique", "written_unique", "distinct"}}}],
/// "defects": [text]}.
TAVRINE_SIMT_API const char *tavrine_simt_report(void) {
  static std::string report;
  report = format("{\"counts_bytes\": %d, \"launches\": [", tavrine_simt_counts_bytes()) + launches +
           "], \"defects\": [";
  for (size_t i = 0; i < defects.size(); ++i) report += (i ? ", " : "") + json_string(defects[i]);
  report += "]}";
  launches.clear();
  defects.clear();
  return report.c_str();
}
