/* A no-op kernel library: the one export of a kernel library base name, with
 * its exact C signature, returning 0 at once. Compiled once per base name with
 * -DKERNEL_<base>; every candidate of the benchmark calls the same file. */
#include <stdint.h>

#define EXPORT __attribute__((visibility("default")))

typedef void *P;
typedef int64_t Q;
typedef int32_t I;

#if defined(KERNEL_layernorm_cuda)
EXPORT I tavrine_layernorm_bias_cuda(P x, P y, P w, P b, Q rows, Q cols, double eps, I flag,
                                     P stream) {
  (void)x, (void)y, (void)w, (void)b, (void)rows, (void)cols, (void)eps, (void)flag, (void)stream;
  return 0;
}
#elif defined(KERNEL_tau_tail)
EXPORT I tavrine_tau_tail_apply_cuda(P a, P b, P c, P d, Q rows, Q dim, Q h, Q q, I flag,
                                     P stream) {
  (void)a, (void)b, (void)c, (void)d, (void)rows, (void)dim, (void)h, (void)q, (void)flag,
      (void)stream;
  return 0;
}
#elif defined(KERNEL_moe_sum)
EXPORT I tavrine_moe_sum_bf16(P in, P out, Q e0, Q e1, Q e2, P stream) {
  (void)in, (void)out, (void)e0, (void)e1, (void)e2, (void)stream;
  return 0;
}
#elif defined(KERNEL_rotary_embedding)
EXPORT I tavrine_rotary_embedding(P positions, P query, P key, P cache, I q_heads, I k_heads,
                                  I head_size, I rot_dim, Q q_s0, Q q_s1, Q k_s0, Q k_s1,
                                  Q tokens, Q seq, I sm_count, P stream) {
  (void)positions, (void)query, (void)key, (void)cache, (void)q_heads, (void)k_heads,
      (void)head_size, (void)rot_dim, (void)q_s0, (void)q_s1, (void)k_s0, (void)k_s1,
      (void)tokens, (void)seq, (void)sm_count, (void)stream;
  return 0;
}
#elif defined(KERNEL_kv_cache_write)
EXPORT I tavrine_reshape_and_cache_flash(P key, P value, P key_cache, P value_cache, P slots,
                                         I tokens, I heads, I head_size, I block_size, Q k_s0,
                                         Q v_s0, Q c_s0, Q c_s1, Q c_s2, P k_scale, P v_scale,
                                         I a, I b, I sm_count, P stream) {
  (void)key, (void)value, (void)key_cache, (void)value_cache, (void)slots, (void)tokens,
      (void)heads, (void)head_size, (void)block_size, (void)k_s0, (void)v_s0, (void)c_s0,
      (void)c_s1, (void)c_s2, (void)k_scale, (void)v_scale, (void)a, (void)b, (void)sm_count,
      (void)stream;
  return 0;
}
#elif defined(KERNEL_fused_mlp)
EXPORT I tavrine_fused_mlp_gelu_bias_residual_cuda(P p1, P p2, P p3, P p4, P p5, P p6, P p7, P p8,
                                                   I m, I k, I n1, I n2, I flag, I device,
                                                   P stream) {
  (void)p1, (void)p2, (void)p3, (void)p4, (void)p5, (void)p6, (void)p7, (void)p8, (void)m,
      (void)k, (void)n1, (void)n2, (void)flag, (void)device, (void)stream;
  return 0;
}
#elif defined(KERNEL_fused_linear)
EXPORT I tavrine_linear(P out, P x, P weight, P bias, I m, I k, I n, I flag, I device, P stream) {
  (void)out, (void)x, (void)weight, (void)bias, (void)m, (void)k, (void)n, (void)flag,
      (void)device, (void)stream;
  return 0;
}
#elif defined(KERNEL_fused_linear_residual)
EXPORT I tavrine_fused_linear_bias_residual_cuda(P out, P x, P weight, P bias, P residual, I m,
                                                 I k, I n, I flag, I device, P stream) {
  (void)out, (void)x, (void)weight, (void)bias, (void)residual, (void)m, (void)k, (void)n,
      (void)flag, (void)device, (void)stream;
  return 0;
}
#else
#error "define KERNEL_<base name>"
#endif
