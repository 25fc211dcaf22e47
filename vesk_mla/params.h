// Parameter records passed by value from the host to the kernels. Host and device code are built
// from this one declaration, so field order and widths fix the layout on both sides.
#pragma once

#include <cstdint>

#include "vesk_mla/config.h"

// One decoding-attention call (filled by mha_fwd_kvcache_mla, read by the launcher and kernels).
// Sizes are 32-bit, strides are 64-bit element counts, pointers are device addresses.
struct Vesk_fwd_mla_params {
  int batch_size;
  int seqlen_q;          // query rows per sequence after head folding
  int head_size;
  int d_v;
  int num_heads;         // heads after folding (= key heads)
  int heads_per_head_k;  // always 1 after folding
  int num_groups;        // caller's query heads per key head, folded into the rows
  bool is_causal;
  float softmax_scale;
  float softmax_scale_log2;

  int* __restrict__ seqlens_k_ptr;

  void* __restrict__ q_ptr;
  void* __restrict__ k_ptr;
  void* __restrict__ v_ptr;
  void* __restrict__ out_ptr;
  void* __restrict__ softmax_lse_ptr;

  int64_t q_batch_stride;
  int64_t k_batch_stride;
  int64_t v_batch_stride;
  int64_t out_batch_stride;
  int64_t q_row_stride;
  int64_t k_row_stride;
  int64_t v_row_stride;
  int64_t out_row_stride;
  int64_t q_head_stride;
  int64_t k_head_stride;
  int64_t v_head_stride;
  int64_t out_head_stride;

  int* __restrict__ block_table_ptr;
  int64_t block_table_batch_stride;
  int page_block_size;

  int* __restrict__ tile_scheduler_metadata_ptr;
  int num_sm_parts;
  int* __restrict__ num_splits_ptr;

  void* __restrict__ softmax_lse_accum_ptr;
  void* __restrict__ out_accum_ptr;

  // Extents that bound the indices read from tensors and plans on the device: pages in the key
  // cache, columns of block_table, split slots of the two accumulators.
  int num_blocks;
  int block_table_cols;
  int num_accum_slots;

  // The scale as the kernels apply it (filled from softmax_scale by make_record). The main loop
  // needs a positive, finite base-2 scale, since masked scores are -inf and must stay -inf after
  // scaling: a negative scale negates the query tile and uses the magnitude; a zero scale (or
  // one that rounds to 0 in float32) multiplies the query tile by 0 and uses log2(e), so scores
  // are 0, or NaN where q.k is not finite, as scale * (q . k) would be.
  float score_scale_log2;  // of the scores in the exponent: at most 2^80 (a power of two)
  float query_factor;      // 1, -1 or 0, applied once to the query tile in shared memory
  float lse_scale;         // of the row maximum in the log-sum-exp: |softmax_scale|, 1 for 0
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
// num_slots, skips the token. Strides are in elements of the tensor they step through (bytes for the FP8 cache).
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
