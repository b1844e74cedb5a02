// Binds the CUDA kernel libraries and the host kernels' runtime to the C
// library's first symbol versions of the functions that glibc 2.34 moved into
// it from libdl, libpthread and librt.
//
// A library linked against glibc 2.34 or later refers to those functions under
// their new version (GLIBC_2.34), which no older glibc has, so it would not load
// on glibc 2.28 systems. Most of the references come from the statically linked
// CUDA runtime, whose objects cannot be recompiled: so each function gets a
// hidden definition here, which the link prefers to the C library's, and which
// jumps on to the function under its first version. Behind both versions is the
// same code. A function missing from the list still links, to its new version:
// tools/check_wheels.py reports any symbol version past what the wheels' tag allows.
#if defined(__linux__) && defined(__x86_64__)
#include <features.h>
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)

// name, first version (x86_64)
#define TAVRINE_MOVED_FUNCTIONS(X)                                                          \
  X(dladdr, GLIBC_2.2.5) X(dlclose, GLIBC_2.2.5) X(dlerror, GLIBC_2.2.5)                     \
  X(dlmopen, GLIBC_2.3.4) X(dlopen, GLIBC_2.2.5) X(dlsym, GLIBC_2.2.5) X(dlvsym, GLIBC_2.2.5) \
  X(pthread_condattr_setpshared, GLIBC_2.2.5) X(pthread_create, GLIBC_2.2.5)                \
  X(pthread_detach, GLIBC_2.2.5) X(pthread_getspecific, GLIBC_2.2.5)                        \
  X(pthread_join, GLIBC_2.2.5) X(pthread_key_create, GLIBC_2.2.5)                           \
  X(pthread_key_delete, GLIBC_2.2.5) X(pthread_kill, GLIBC_2.2.5)                           \
  X(pthread_mutex_trylock, GLIBC_2.2.5) X(pthread_mutexattr_destroy, GLIBC_2.2.5)           \
  X(pthread_mutexattr_init, GLIBC_2.2.5) X(pthread_mutexattr_setpshared, GLIBC_2.2.5)       \
  X(pthread_mutexattr_settype, GLIBC_2.2.5) X(pthread_once, GLIBC_2.2.5)                    \
  X(pthread_rwlock_destroy, GLIBC_2.2.5) X(pthread_rwlock_init, GLIBC_2.2.5)                \
  X(pthread_rwlock_rdlock, GLIBC_2.2.5) X(pthread_rwlock_timedrdlock, GLIBC_2.2.5)          \
  X(pthread_rwlock_timedwrlock, GLIBC_2.2.5) X(pthread_rwlock_tryrdlock, GLIBC_2.2.5)       \
  X(pthread_rwlock_trywrlock, GLIBC_2.2.5) X(pthread_rwlock_unlock, GLIBC_2.2.5)            \
  X(pthread_rwlock_wrlock, GLIBC_2.2.5) X(pthread_rwlockattr_destroy, GLIBC_2.2.5)          \
  X(pthread_rwlockattr_init, GLIBC_2.2.5) X(pthread_rwlockattr_setpshared, GLIBC_2.2.5)     \
  X(pthread_setspecific, GLIBC_2.2.5) X(pthread_spin_destroy, GLIBC_2.2.5)                  \
  X(pthread_spin_init, GLIBC_2.2.5) X(pthread_spin_lock, GLIBC_2.2.5)                       \
  X(pthread_spin_trylock, GLIBC_2.2.5) X(pthread_spin_unlock, GLIBC_2.2.5)                  \
  X(sem_destroy, GLIBC_2.2.5) X(sem_init, GLIBC_2.2.5) X(sem_post, GLIBC_2.2.5)             \
  X(sem_timedwait, GLIBC_2.2.5) X(sem_trywait, GLIBC_2.2.5) X(sem_wait, GLIBC_2.2.5)        \
  X(shm_open, GLIBC_2.2.5) X(shm_unlink, GLIBC_2.2.5)

// A tail jump through the PLT to tavrine_first_<name>, which .symver renames to
// <name>@<version>: the arguments and the return pass through untouched.
#define TAVRINE_FIRST_VERSION(name, version)                          \
  __asm__(".text\n"                                                   \
          ".globl " #name "\n"                                        \
          ".hidden " #name "\n"                                       \
          ".type " #name ", @function\n" #name ":\n"                  \
          "  jmp tavrine_first_" #name "@PLT\n"                       \
          ".size " #name ", . - " #name "\n"                          \
          ".symver tavrine_first_" #name ", " #name "@" #version "\n");

TAVRINE_MOVED_FUNCTIONS(TAVRINE_FIRST_VERSION)

#endif
#endif
