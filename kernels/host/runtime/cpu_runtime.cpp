// The process's pool of worker threads for the host kernels, and how many
// threads a call uses.
//
// A split loop is published as a job: the function, its context, the item
// count and the share size, under a generation number. Workers and the
// calling thread take shares from an atomic counter until none is left; the
// caller then waits for the workers that took one. Between jobs a worker spins
// for a short while, so that back-to-back calls (a model's layers) find it
// awake, then sleeps on a condition variable.
//
// With torch loaded on GNU OpenMP, a split loop runs on torch's OpenMP team
// instead (see run_on_torch_team), each member a fixed run of shares: two
// pools spinning on the same cores would each leave the other's threads
// waiting for the scheduler.
//
// Every object here is constant-initialised, so the library has no
// initialiser; the workers start on the first job that needs them and are
// never stopped (they sleep when idle and end with the process).
#include "cpu_runtime.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace {

constexpr int kMaxThreads = 256;  // below 1 << kActiveBits
constexpr int kSpinRounds = 4000;  // about 50-150 us of pause instructions before sleeping

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

struct Job {
  tavrine_cpu_task *task;
  void *context;
  int64_t count, grain;
};

pthread_mutex_t g_call_lock = PTHREAD_MUTEX_INITIALIZER;  // one split loop at a time
pthread_mutex_t g_wake_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_wake = PTHREAD_COND_INITIALIZER;
pthread_mutex_t g_scratch_lock = PTHREAD_MUTEX_INITIALIZER;  // see tavrine_cpu_scratch_take

// The current job's generation (high bits) and the number of workers that
// take part in it (low kActiveBits): one word, so that a worker decides from
// one load which job it saw and whether it is counted in it.
constexpr int kActiveBits = 16;
Job g_job;                              // written under g_call_lock before the word moves
std::atomic<uint64_t> g_published{0};
std::atomic<int64_t> g_next_share{0};
std::atomic<int> g_busy_workers{0};     // counted workers still inside the current job
std::atomic<int> g_sleepers{0};
int g_started = 0;                      // workers started (under g_call_lock)
uint64_t g_born[kMaxThreads];           // the generation current when each worker started
thread_local bool t_inside_task = false;

int64_t share_count(const Job &job) { return (job.count + job.grain - 1) / job.grain; }

void run_share(const Job &job, int64_t s) {
  const int64_t begin = s * job.grain;
  job.task(job.context, begin, begin + job.grain < job.count ? begin + job.grain : job.count);
}

/// Takes the job's shares in turn from `next` until none is left.
void run_shares(const Job &job, std::atomic<int64_t> &next = g_next_share) {
  const int64_t shares = share_count(job);
  for (int64_t s = next.fetch_add(1, std::memory_order_relaxed); s < shares;
       s = next.fetch_add(1, std::memory_order_relaxed)) {
    run_share(job, s);
  }
}

void *worker(void *arg) {
  const int index = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  t_inside_task = true;  // a kernel called from a task runs on its thread alone
  uint64_t seen = g_born[index];
  for (;;) {
    uint64_t word = g_published.load(std::memory_order_acquire);
    for (int round = 0; (word >> kActiveBits) == seen && round < kSpinRounds; ++round) {
      cpu_relax();
      word = g_published.load(std::memory_order_acquire);
    }
    if ((word >> kActiveBits) == seen) {
      pthread_mutex_lock(&g_wake_lock);
      g_sleepers.fetch_add(1, std::memory_order_seq_cst);
      while (((word = g_published.load(std::memory_order_seq_cst)) >> kActiveBits) == seen) {
        pthread_cond_wait(&g_wake, &g_wake_lock);
      }
      g_sleepers.fetch_sub(1, std::memory_order_relaxed);
      pthread_mutex_unlock(&g_wake_lock);
    }
    seen = word >> kActiveBits;
    // A counted worker holds its job open (the caller waits for it), so the
    // job it saw is still g_job; one not counted leaves this job alone.
    const uint64_t active = word & ((uint64_t{1} << kActiveBits) - 1);
    if (static_cast<uint64_t>(index) < active) {
      run_shares(g_job);
      g_busy_workers.fetch_sub(1, std::memory_order_acq_rel);
    }
  }
  return nullptr;
}

std::atomic<bool> g_forked{false};  // set in the child of a fork made after the first split loop

/// In the child of a fork, which has only the forking thread: no workers, and
/// the locks as new (another thread may have held one when the process forked).
void forget_workers_in_child() {
  g_forked.store(true, std::memory_order_relaxed);
  g_call_lock = PTHREAD_MUTEX_INITIALIZER;
  g_wake_lock = PTHREAD_MUTEX_INITIALIZER;
  g_wake = PTHREAD_COND_INITIALIZER;
  g_scratch_lock = PTHREAD_MUTEX_INITIALIZER;
  g_started = 0;
  g_sleepers.store(0, std::memory_order_relaxed);
  g_busy_workers.store(0, std::memory_order_relaxed);
  t_inside_task = false;
}
bool g_fork_handled = false;  // under g_call_lock

/// Registers forget_workers_in_child once (under g_call_lock); whether it is.
bool handle_forks() {
  if (!g_fork_handled) g_fork_handled = pthread_atfork(nullptr, nullptr, forget_workers_in_child) == 0;
  return g_fork_handled;
}

/// Starts workers up to `wanted` (under g_call_lock); the count actually running.
int start_workers(int wanted) {
  if (g_started < wanted && !handle_forks()) return g_started;  // no pool that a fork would leave waiting
  while (g_started < wanted) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    g_born[g_started] = g_published.load(std::memory_order_relaxed) >> kActiveBits;
    const int failed = pthread_create(&thread, &attr, worker, reinterpret_cast<void *>(intptr_t{g_started}));
    pthread_attr_destroy(&attr);
    if (failed) break;
    ++g_started;
  }
  return g_started;
}

// ---- the thread count --------------------------------------------------------------

using TorchThreads = int();
std::atomic<TorchThreads *> g_torch_threads{nullptr};
std::atomic<int> g_default_threads{0};

/// torch's at::get_num_threads when libtorch_cpu is loaded in the process (it
/// is never loaded from here).
TorchThreads *find_torch() {
  if (TorchThreads *found = g_torch_threads.load(std::memory_order_acquire)) return found;
  void *torch = dlopen("libtorch_cpu.so", RTLD_LAZY | RTLD_NOLOAD);
  if (!torch) return nullptr;
  auto *found = reinterpret_cast<TorchThreads *>(dlsym(torch, "_ZN2at15get_num_threadsEv"));
  dlclose(torch);  // drops only the reference taken here; torch stays loaded
  if (found) g_torch_threads.store(found, std::memory_order_release);
  return found;
}

/// OMP_NUM_THREADS (its first value) when set to a positive number, else the
/// CPUs this process may run on.
int default_threads() {
  if (int known = g_default_threads.load(std::memory_order_relaxed)) return known;
  int threads = 0;
  if (const char *text = std::getenv("OMP_NUM_THREADS")) threads = std::atoi(text);
  if (threads < 1) {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) threads = CPU_COUNT(&set);
#endif
    if (threads < 1) threads = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  }
  if (threads < 1) threads = 1;
  g_default_threads.store(threads, std::memory_order_relaxed);
  return threads;
}

int clamp_threads(int threads) { return threads < 1 ? 1 : threads > kMaxThreads ? kMaxThreads : threads; }

// ---- torch's OpenMP team -------------------------------------------------------------

// torch's OpenMP workers (libgomp's) spin for a while after each of torch's
// parallel ops, as this pool's do after ours. A model alternating the two
// would have both pools spinning on the same cores, and each op would wait
// for the scheduler to hand its threads a core: a 64 x 8 x 4096 sum took
// 1.5 ms on 15 threads against 0.2 ms on one. So with
// torch loaded and running on GNU OpenMP, a split loop runs on torch's team:
// the threads a model's previous op left awake, never more than torch uses.
// Not in the child of a fork (libgomp's team does not survive one: torch's
// own ops wait forever there), where this pool serves.
using GompParallel = void(void (*)(void *), void *, unsigned, unsigned);
using OmpQuery = int();
struct Gomp {
  GompParallel *parallel;
  OmpQuery *thread_num, *num_threads;
};
Gomp g_gomp_api;                    // written once, before g_gomp points at it
std::atomic<const Gomp *> g_gomp{nullptr};

const Gomp *find_gomp() {
  if (const Gomp *found = g_gomp.load(std::memory_order_acquire)) return found;
  void *gomp = dlopen("libgomp.so.1", RTLD_LAZY | RTLD_NOLOAD);
  if (!gomp) return nullptr;
  const Gomp api = {reinterpret_cast<GompParallel *>(dlsym(gomp, "GOMP_parallel")),
                    reinterpret_cast<OmpQuery *>(dlsym(gomp, "omp_get_thread_num")),
                    reinterpret_cast<OmpQuery *>(dlsym(gomp, "omp_get_num_threads"))};
  dlclose(gomp);  // drops only the reference taken here
  if (!api.parallel || !api.thread_num || !api.num_threads) return nullptr;
  pthread_mutex_lock(&g_call_lock);
  if (!g_gomp.load(std::memory_order_relaxed)) {
    g_gomp_api = api;
    g_gomp.store(&g_gomp_api, std::memory_order_release);
  }
  pthread_mutex_unlock(&g_call_lock);
  return g_gomp.load(std::memory_order_acquire);
}

struct TeamJob {
  Job job;
  const Gomp *gomp;
  bool in_turn;                   // shares taken in turn from `next` rather than in fixed runs
  std::atomic<int64_t> next{0};
};

/// One member's shares of the team's loop: a fixed run of them by its thread
/// number, the first member's first, as torch splits its own loops. Whichever
/// thread wrote a row in one call writes it in the next (a model's layers, a
/// repeated op), so its cache lines are still in that core's cache rather
/// than in another's: a 256 x 4096 layer norm on 8 threads took 88 us with
/// shares handed out in turn, where torch's static split took 60.
void team_member(void *data) {
  auto *team = static_cast<TeamJob *>(data);
  const bool inside = t_inside_task;
  t_inside_task = true;
  if (team->in_turn) {
    run_shares(team->job, team->next);
  } else {
    const int64_t shares = share_count(team->job);
    const int64_t member = team->gomp->thread_num(), members = team->gomp->num_threads();
    const int64_t last = ((member + 1) * shares + members - 1) / members;
    for (int64_t s = (member * shares + members - 1) / members; s < last; ++s) run_share(team->job, s);
  }
  t_inside_task = inside;
}

/// Runs the loop on torch's OpenMP team of `threads`; false (nothing run)
/// where there is none to use. Always the whole team, even for fewer shares:
/// libgomp re-forms its team whenever a region asks for another size, which
/// costs more than such a loop (a 16-row linear layer, whose product and bias
/// add ask for different sizes, took 2.4 ms on 15 threads against 0.12 ms).
bool run_on_torch_team(const Job &job, int64_t threads, bool in_turn) {
  if (g_forked.load(std::memory_order_relaxed) || !find_torch()) return false;
  const Gomp *gomp = find_gomp();
  if (!gomp) return false;
  pthread_mutex_lock(&g_call_lock);
  const bool handled = handle_forks();  // so that a child of a later fork knows it is one
  pthread_mutex_unlock(&g_call_lock);
  if (!handled) return false;
  TeamJob team{job, gomp, in_turn};
  gomp->parallel(team_member, &team, static_cast<unsigned>(threads), 0);
  return true;
}

}  // namespace

TAVRINE_CPU_EXPORT int32_t tavrine_cpu_threads(void) {
  if (TorchThreads *torch_threads = find_torch()) return clamp_threads(torch_threads());
  return clamp_threads(default_threads());
}

namespace {

void parallel_for(int64_t count, int64_t grain, tavrine_cpu_task *task, void *context, bool in_turn) {
  if (count <= 0) return;
  if (grain < 1) grain = 1;
  const int64_t shares = (count + grain - 1) / grain;
  if (shares < 2 || t_inside_task) {
    task(context, 0, count);
    return;
  }
  const int64_t wanted = tavrine_cpu_threads();
  if (wanted < 2) {
    task(context, 0, count);
    return;
  }
  if (run_on_torch_team({task, context, count, grain}, wanted, in_turn)) return;
  pthread_mutex_lock(&g_call_lock);
  const int helpers = start_workers(static_cast<int>((shares < wanted ? shares : wanted) - 1));
  if (helpers == 0) {
    pthread_mutex_unlock(&g_call_lock);
    task(context, 0, count);
    return;
  }
  const int used = helpers < shares - 1 ? helpers : static_cast<int>(shares - 1);
  g_job = {task, context, count, grain};
  g_next_share.store(0, std::memory_order_relaxed);
  g_busy_workers.store(used, std::memory_order_relaxed);
  const uint64_t generation = (g_published.load(std::memory_order_relaxed) >> kActiveBits) + 1;
  g_published.store((generation << kActiveBits) | static_cast<uint64_t>(used), std::memory_order_seq_cst);
  if (g_sleepers.load(std::memory_order_seq_cst) > 0) {
    pthread_mutex_lock(&g_wake_lock);
    pthread_cond_broadcast(&g_wake);
    pthread_mutex_unlock(&g_wake_lock);
  }
  t_inside_task = true;
  run_shares(g_job);
  t_inside_task = false;
  while (g_busy_workers.load(std::memory_order_acquire) > 0) cpu_relax();
  pthread_mutex_unlock(&g_call_lock);
}

}  // namespace

TAVRINE_CPU_EXPORT void tavrine_cpu_parallel_for(int64_t count, int64_t grain, tavrine_cpu_task *task,
                                                 void *context) {
  parallel_for(count, grain, task, context, false);
}

TAVRINE_CPU_EXPORT void tavrine_cpu_parallel_for_in_turn(int64_t count, int64_t grain, tavrine_cpu_task *task,
                                                         void *context) {
  parallel_for(count, grain, task, context, true);
}

// ---- scratch ------------------------------------------------------------------------

namespace {
alignas(64) float g_scratch[TAVRINE_CPU_SCRATCH_FLOATS];
}  // namespace

TAVRINE_CPU_EXPORT float *tavrine_cpu_scratch_take(void) {
  pthread_mutex_lock(&g_scratch_lock);
  return g_scratch;
}

TAVRINE_CPU_EXPORT void tavrine_cpu_scratch_give(void) { pthread_mutex_unlock(&g_scratch_lock); }
