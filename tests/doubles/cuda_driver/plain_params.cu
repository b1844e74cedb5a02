// A kernel taking plain parameters of mixed sizes, for launches with a
// caller-made parameter array: compiled with nvcc -cubin, its parameter sizes
// (8, 8, 8, 4) are what the stand-in driver reads from the image.
extern "C" __global__ void axpy(float *y, const float *x, long long n, float alpha) {
  long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < n) y[i] += alpha * x[i];
}

// Kernels at the edges of what the image describes: no parameter at all, and
// one parameter far larger than any plain type.
extern "C" __global__ void no_params() {}

struct Wide {
  int values[1000];
};
extern "C" __global__ void wide_param(Wide wide, char last) {
  if (threadIdx.x == 0 && wide.values[999] == last) asm volatile("trap;");
}
