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
  // Sparse attention: batch_size counts (sequence, query token) pairs, tokens_per_sequence of
  // them per sequence; pair i's keys are the first min(topk_length[i / tokens_per_sequence], topk)
  // entries of its row of indices (all topk without topk_length), a negative entry no key.
  int* indices = nullptr;
  int64_t indices_row_stride = 0;
  int topk = 0;
  int* topk_length = nullptr;
  int tokens_per_sequence = 0;
};

// log2(e): the kernels exponentiate in base 2.
inline constexpr double kLog2e = 1.4426950408889634;
// Largest base-2 score scale: products with the largest scores stay finite, and a power of two
// scales exactly (the running maximum times it has no rounding), so softmax at that size is the
// exact one-hot of the maximum that larger scales give too.
inline constexpr float kMaxScoreScaleLog2 = 1.2089258196146292e24f;  // 2^80

// The scale fields the kernels apply. The main loop needs a positive, finite base-2 scale, since
// masked scores are -inf and must stay -inf after scaling: a negative scale negates the query tile
// and uses the magnitude; a zero scale (or one that rounds to 0 in float32) multiplies the query
// tile by 0 and uses log2(e), so scores are 0, or NaN where q.k is not finite, as scale * (q . k)
// would be.
struct KernelScale {
  float score_scale_log2;  // of the scores in the exponent: at most 2^80 (a power of two)
  float query_factor;      // 1, -1 or 0, applied once to the query tile in shared memory
  float lse_scale;         // of the row maximum in the log-sum-exp: |softmax_scale|, 1 for 0
};

// From the record's float32 softmax_scale and softmax_scale_log2.
inline KernelScale kernel_scale(float softmax_scale, float softmax_scale_log2) {
  const float s = softmax_scale, s2 = softmax_scale_log2;
  if (s == 0.f || s2 == 0.f) return {static_cast<float>(kLog2e), 0.f, 1.f};
  const float mag2 = std::fabs(s2);
  return {mag2 >= kMaxScoreScaleLog2 ? kMaxScoreScaleLog2 : mag2,  // NaN stays
          s < 0.f ? -1.f : 1.f, std::fabs(s)};
}

// Every field from its value in VESK_FWD_MLA_PARAMS_FIELDS (params.h).
inline Vesk_fwd_mla_params make_record(const AttentionCall& c) {
  const KernelScale scales = kernel_scale(static_cast<float>(c.softmax_scale),
                                          static_cast<float>(c.softmax_scale * kLog2e));
  Vesk_fwd_mla_params p;
  std::memset(&p, 0, sizeof(p));
#define VESK_FILL_FIELD(type, name, kind, value) p.name = value;
  VESK_FWD_MLA_PARAMS_FIELDS(VESK_FILL_FIELD)
#undef VESK_FILL_FIELD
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
