// Kernels taking 1 to 16 tensor parameter records by value, the parameters
// that cute_cubin_launch_uniform_1d builds: records_<n> takes n of them.
// Compiled with nvcc -cubin; each parameter is 24 bytes in the image.
struct TensorRecord {
  unsigned long long address;
  int extent;
  int reserved;
  long long stride;
};
static_assert(sizeof(TensorRecord) == 24);

__device__ long long use(const TensorRecord &record) { return record.extent + record.stride; }

// PARAMS_<n>: the parameter list t0 .. t<n-1>; USE_<n>: a sum over all of
// them, so that none is dropped.
#define PARAMS_1 TensorRecord t0
#define PARAMS_2 PARAMS_1, TensorRecord t1
#define PARAMS_3 PARAMS_2, TensorRecord t2
#define PARAMS_4 PARAMS_3, TensorRecord t3
#define PARAMS_5 PARAMS_4, TensorRecord t4
#define PARAMS_6 PARAMS_5, TensorRecord t5
#define PARAMS_7 PARAMS_6, TensorRecord t6
#define PARAMS_8 PARAMS_7, TensorRecord t7
#define PARAMS_9 PARAMS_8, TensorRecord t8
#define PARAMS_10 PARAMS_9, TensorRecord t9
#define PARAMS_11 PARAMS_10, TensorRecord t10
#define PARAMS_12 PARAMS_11, TensorRecord t11
#define PARAMS_13 PARAMS_12, TensorRecord t12
#define PARAMS_14 PARAMS_13, TensorRecord t13
#define PARAMS_15 PARAMS_14, TensorRecord t14
#define PARAMS_16 PARAMS_15, TensorRecord t15
#define USE_1 use(t0)
#define USE_2 USE_1 + use(t1)
#define USE_3 USE_2 + use(t2)
#define USE_4 USE_3 + use(t3)
#define USE_5 USE_4 + use(t4)
#define USE_6 USE_5 + use(t5)
#define USE_7 USE_6 + use(t6)
#define USE_8 USE_7 + use(t7)
#define USE_9 USE_8 + use(t8)
#define USE_10 USE_9 + use(t9)
#define USE_11 USE_10 + use(t10)
#define USE_12 USE_11 + use(t11)
#define USE_13 USE_12 + use(t12)
#define USE_14 USE_13 + use(t13)
#define USE_15 USE_14 + use(t14)
#define USE_16 USE_15 + use(t15)

// Writes the sum to the first tensor's first element.
#define RECORDS_KERNEL(n)                                                      \
  extern "C" __global__ void records_##n(PARAMS_##n) {                         \
    if (threadIdx.x == 0) *reinterpret_cast<long long *>(t0.address) = USE_##n; \
  }

RECORDS_KERNEL(1)
RECORDS_KERNEL(2)
RECORDS_KERNEL(3)
RECORDS_KERNEL(4)
RECORDS_KERNEL(5)
RECORDS_KERNEL(6)
RECORDS_KERNEL(7)
RECORDS_KERNEL(8)
RECORDS_KERNEL(9)
RECORDS_KERNEL(10)
RECORDS_KERNEL(11)
RECORDS_KERNEL(12)
RECORDS_KERNEL(13)
RECORDS_KERNEL(14)
RECORDS_KERNEL(15)
RECORDS_KERNEL(16)
