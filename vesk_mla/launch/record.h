// The one fill of the parameter records, torch-free: the operator functions and the C++ tests
// describe a call with plain pointers, sizes and strides, and get the record the kernels read.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "vesk_mla/config.h"
#include "vesk_mla/params.h"

namespace vesk::launch {

// Start and strides (in elements) of a [batch][row][head][column] operand; columns are contiguous.
struct Operand {
  void* data = nullptr;
  int64_t batch_stride = 0;
  int64_t row_stride = 0;
  int64_t head_stride = 0;
};

// One decoding-attention call after head folding: num_groups query heads per key head are rows.
struct AttentionCall {
  int batch_size = 0;
  int seqlen_q = 0;  // folded rows per sequence
  int head_size = 0;
  int head_size_v = 0;
  int num_heads = 0;  // key heads
  int num_groups = 1;
  bool is_causal = false;
  double softmax_scale = 0.0;
  int* seqlens_k = nullptr;
  Operand q, k, v, out;
  void* softmax_lse = nullptr;
  int* block_table = nullptr;
  int64_t block_table_batch_stride = 0;
  int page_block_size = 0;
  int* tile_scheduler_metadata = nullptr;
  int num_sm_parts = 0;
  int* num_splits = nullptr;
  void* softmax_lse_accum = nullptr;
  void* out_accum = nullptr;
  int num_blocks = 0;        // pages in the key cache
  int block_table_cols = 0;  // pages per sequence in block_table
  int num_accum_slots = 0;   // split slots the accumulators hold (batch_size + num_sm_parts)
};

// log2(e): the kernels exponentiate in base 2.
inline constexpr double kLog2e = 1.4426950408889634;
// Largest base-2 score scale: products with the largest scores stay finite, and a power of two
// scales exactly (the running maximum times it has no rounding), so softmax at that size is the
// exact one-hot of the maximum that larger scales give too.
inline constexpr float kMaxScoreScaleLog2 = 1.2089258196146292e24f;  // 2^80

// The scale fields the kernels apply (see Vesk_fwd_mla_params::score_scale_log2).
inline void fill_kernel_scale(Vesk_fwd_mla_params& p) {
  const float s = p.softmax_scale, s2 = p.softmax_scale_log2;
  if (s == 0.f || s2 == 0.f) {
    p.query_factor = 0.f;
    p.score_scale_log2 = static_cast<float>(kLog2e);
    p.lse_scale = 1.f;
    return;
  }
  const float mag2 = std::fabs(s2);
  p.query_factor = s < 0.f ? -1.f : 1.f;
  p.score_scale_log2 = mag2 >= kMaxScoreScaleLog2 ? kMaxScoreScaleLog2 : mag2;  // NaN stays
  p.lse_scale = std::fabs(s);
}

inline Vesk_fwd_mla_params make_record(const AttentionCall& c) {
  Vesk_fwd_mla_params p;
  std::memset(&p, 0, sizeof(p));
  p.batch_size = c.batch_size;
  p.seqlen_q = c.seqlen_q;
  p.head_size = c.head_size;
  p.d_v = c.head_size_v;
  p.num_heads = c.num_heads;
  p.heads_per_head_k = 1;
  p.num_groups = c.num_groups;
  p.is_causal = c.is_causal;
  p.softmax_scale = static_cast<float>(c.softmax_scale);
  // Rounded once from the double product, not formed from the already rounded scale.
  p.softmax_scale_log2 = static_cast<float>(c.softmax_scale * kLog2e);
  p.seqlens_k_ptr = c.seqlens_k;
  p.q_ptr = c.q.data;
  p.k_ptr = c.k.data;
  p.v_ptr = c.v.data;
  p.out_ptr = c.out.data;
  p.softmax_lse_ptr = c.softmax_lse;
  p.q_batch_stride = c.q.batch_stride;
  p.k_batch_stride = c.k.batch_stride;
  p.v_batch_stride = c.v.batch_stride;
  p.out_batch_stride = c.out.batch_stride;
  p.q_row_stride = c.q.row_stride;
  p.k_row_stride = c.k.row_stride;
  p.v_row_stride = c.v.row_stride;
  p.out_row_stride = c.out.row_stride;
  p.q_head_stride = c.q.head_stride;
  p.k_head_stride = c.k.head_stride;
  p.v_head_stride = c.v.head_stride;
  p.out_head_stride = c.out.head_stride;
  p.block_table_ptr = c.block_table;
  p.block_table_batch_stride = c.block_table_batch_stride;
  p.page_block_size = c.page_block_size;
  p.tile_scheduler_metadata_ptr = c.tile_scheduler_metadata;
  p.num_sm_parts = c.num_sm_parts;
  p.num_splits_ptr = c.num_splits;
  p.softmax_lse_accum_ptr = c.softmax_lse_accum;
  p.out_accum_ptr = c.out_accum;
  p.num_blocks = c.num_blocks;
  p.block_table_cols = c.block_table_cols;
  p.num_accum_slots = c.num_accum_slots;
  fill_kernel_scale(p);
  return p;
}

// The scheduler's record for a batch of key lengths, at the configured page size and split cost.
inline Mla_metadata_params make_scheduler_record(int* seqlens_k, int batch_size,
                                                 int* tile_scheduler_metadata, int* num_splits,
                                                 int num_sm_parts) {
  Mla_metadata_params p = {};
  p.seqlens_k_ptr = seqlens_k;
  p.tile_scheduler_metadata_ptr = tile_scheduler_metadata;
  p.num_splits_ptr = num_splits;
  p.batch_size = batch_size;
  p.kv_block_size = config::kPageBlockSize;
  p.split_overhead_blocks = config::kSplitOverheadBlocks;
  p.num_sm_parts = num_sm_parts;
  return p;
}

}  // namespace vesk::launch
