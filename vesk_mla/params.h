// Parameter records passed by value from the host to the kernels. Host and device code are built
// from this one declaration, so field order and widths fix the layout on both sides.
#pragma once

#include <cstdint>

#include "vesk_mla/config.h"

// The fields of Vesk_fwd_mla_params in layout order, as X(type, name, kind, value): `kind` is how
// the simulated module's record text prints the field (integer, flag, scale or pointer), `value`
// its fill in vesk::launch::make_record from the call description `c` (launch/record.h's
// AttentionCall) and the scales the kernels apply, `scales` (launch/record.h's KernelScale).
// Sizes are 32-bit, strides are 64-bit element counts, pointers are device addresses.
#define VESK_FWD_MLA_PARAMS_FIELDS(X)                                                              \
  X(int, batch_size, integer, c.batch_size)                                                        \
  X(int, seqlen_q, integer, c.seqlen_q) /* query rows per sequence after head folding */           \
  X(int, head_size, integer, c.head_size)                                                          \
  X(int, d_v, integer, c.head_size_v)                                                              \
  X(int, num_heads, integer, c.num_heads)   /* heads after folding (= key heads) */                \
  X(int, heads_per_head_k, integer, 1)      /* always 1 after folding */                           \
  X(int, num_groups, integer, c.num_groups) /* caller's query heads per key head, in the rows */   \
  X(bool, is_causal, flag, c.is_causal)                                                            \
  X(float, softmax_scale, scale, static_cast<float>(c.softmax_scale))                              \
  /* rounded once from the double product, not formed from the already rounded scale */            \
  X(float, softmax_scale_log2, scale, static_cast<float>(c.softmax_scale * vesk::launch::kLog2e))  \
  X(int* __restrict__, seqlens_k_ptr, pointer, c.seqlens_k)                                        \
  X(void* __restrict__, q_ptr, pointer, c.q.data)                                                  \
  X(void* __restrict__, k_ptr, pointer, c.k.data)                                                  \
  X(void* __restrict__, v_ptr, pointer, c.v.data)                                                  \
  X(void* __restrict__, out_ptr, pointer, c.out.data)                                              \
  X(void* __restrict__, softmax_lse_ptr, pointer, c.softmax_lse)                                   \
  X(int64_t, q_batch_stride, integer, c.q.batch_stride)                                            \
  X(int64_t, k_batch_stride, integer, c.k.batch_stride)                                            \
  X(int64_t, v_batch_stride, integer, c.v.batch_stride)                                            \
  X(int64_t, out_batch_stride, integer, c.out.batch_stride)                                        \
  X(int64_t, q_row_stride, integer, c.q.row_stride)                                                \
  X(int64_t, k_row_stride, integer, c.k.row_stride)                                                \
  X(int64_t, v_row_stride, integer, c.v.row_stride)                                                \
  X(int64_t, out_row_stride, integer, c.out.row_stride)                                            \
  X(int64_t, q_head_stride, integer, c.q.head_stride)                                              \
  X(int64_t, k_head_stride, integer, c.k.head_stride)                                              \
  X(int64_t, v_head_stride, integer, c.v.head_stride)                                              \
  X(int64_t, out_head_stride, integer, c.out.head_stride)                                          \
  X(int* __restrict__, block_table_ptr, pointer, c.block_table)                                    \
  X(int64_t, block_table_batch_stride, integer, c.block_table_batch_stride)                        \
  X(int, page_block_size, integer, c.page_block_size)                                              \
  X(int* __restrict__, tile_scheduler_metadata_ptr, pointer, c.tile_scheduler_metadata)            \
  X(int, num_sm_parts, integer, c.num_sm_parts)                                                    \
  X(int* __restrict__, num_splits_ptr, pointer, c.num_splits)                                      \
  X(void* __restrict__, softmax_lse_accum_ptr, pointer, c.softmax_lse_accum)                       \
  X(void* __restrict__, out_accum_ptr, pointer, c.out_accum)                                       \
  /* extents that bound the indices read from tensors and plans on the device: pages in the key */ \
  /* cache, columns of block_table, split slots of the two accumulators */                         \
  X(int, num_blocks, integer, c.num_blocks)                                                        \
  X(int, block_table_cols, integer, c.block_table_cols)                                            \
  X(int, num_accum_slots, integer, c.num_accum_slots)                                              \
  /* the scale as the kernels apply it (see vesk::launch::kernel_scale) */                         \
  X(float, score_scale_log2, scale, scales.score_scale_log2) /* of the scores in the exponent */   \
  X(float, query_factor, scale, scales.query_factor)         /* 1, -1 or 0, on the query tile */   \
  X(float, lse_scale, scale, scales.lse_scale)               /* of the row maximum in the lse */   \
  /* sparse attention (zero for the dense operators): a "sequence" of the record is one */         \
  /* (sequence, query token) pair, whose keys are the cache slots of its row of indices */         \
  X(int* __restrict__, indices_ptr, pointer, c.indices)         /* [pairs][topk] slots */          \
  X(int64_t, indices_row_stride, integer, c.indices_row_stride) /* between pairs */                \
  X(int, topk, integer, c.topk)                                 /* entries per pair */             \
  X(int* __restrict__, topk_length_ptr, pointer, c.topk_length) /* [sequences], or null */         \
  X(int, tokens_per_sequence, integer, c.tokens_per_sequence)   /* pairs per topk_length */

// One decoding-attention call (filled by mha_fwd_kvcache_mla, read by the launcher and kernels).
struct Vesk_fwd_mla_params {
#define VESK_DECLARE_FIELD(type, name, kind, value) type name;
  VESK_FWD_MLA_PARAMS_FIELDS(VESK_DECLARE_FIELD)
#undef VESK_DECLARE_FIELD
};

// One part record of tile_scheduler_metadata, written by the scheduler and read by the attention
// kernel as two 16-byte loads. Part p covers sequence begin_idx from token begin_seqlen through
// sequence end_idx up to token end_seqlen; its first piece is split begin_n_split_idx of its
// sequence. The last three ints identify the plan, so that the kernel can tell a plan made for
// other key lengths or another batch: the batch size it was made for (every part), and the key
// lengths of the part's first and last sequence as planned (zero in a part without sequences).
struct alignas(16) SchedulerPart {
  int begin_idx;
  int begin_seqlen;
  int end_idx;
  int end_seqlen;
  int begin_n_split_idx;
  int planned_batch_size = 0;
  int planned_begin_seqlen_k = 0;
  int planned_end_seqlen_k = 0;
};
static_assert(sizeof(SchedulerPart) == TileSchedulerMetaDataSize * sizeof(int));

// One launch of the tile scheduler kernel.
struct Mla_metadata_params {
  int* __restrict__ seqlens_k_ptr;
  int* __restrict__ tile_scheduler_metadata_ptr;
  int* __restrict__ num_splits_ptr;
  int batch_size;
  int kv_block_size;
  int split_overhead_blocks;
  int num_sm_parts;
};

// One append of n tokens into a paged cache (filled by append_kvcache_mla). Token i goes to slot
// slots[i] = page * 64 + row (config::kPageBlockSize); a negative slot, or one at or past
// num_slots, skips the token. Strides are in elements of the tensor they step through (bytes for
// the FP8 cache).
struct Vesk_append_params {
  void* __restrict__ cache_ptr;
  const void* __restrict__ latent_ptr;
  const void* __restrict__ rope_ptr;
  const void* __restrict__ slots_ptr;
  int num_tokens;
  int64_t num_slots;  // num_blocks * 64
  int64_t cache_block_stride;
  int64_t cache_row_stride;
  int64_t latent_row_stride;
  int64_t rope_row_stride;
};

// One merge of k partial attention states of the same rows (filled by merge_attention_states):
// part i of row (i0, i1, i2) has its log-sum-exp at lse_parts[i * lse_part_stride + i0 *
// lse_parts_row_stride[0] + i1 * ...] and its 512 columns at out_parts (element type of the call)
// with out_part_stride and out_parts_row_stride (column stride 1); the merged row goes to out and
// lse with their row strides. Rows are numbered (i0 * row_sizes[1] + i1) * row_sizes[2] + i2, one
// block each. Strides are in elements.
struct Vesk_merge_params {
  const void* __restrict__ out_parts_ptr;
  const float* __restrict__ lse_parts_ptr;
  void* __restrict__ out_ptr;
  float* __restrict__ lse_ptr;
  int num_parts;
  int64_t num_rows;
  int64_t row_sizes[3];
  int64_t out_part_stride;
  int64_t out_parts_row_stride[3];
  int64_t lse_part_stride;
  int64_t lse_parts_row_stride[3];
  int64_t out_row_stride[3];
  int64_t lse_row_stride[3];
};
