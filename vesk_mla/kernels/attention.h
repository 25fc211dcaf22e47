// Split-KV decoding attention kernel over a paged cache (head size 576, value size 512): one
// block walks the sequences of one scheduler part for one query tile and one head.
#pragma once

#include "vesk_mla/kernels/epilogue.h"
#include "vesk_mla/kernels/gather.h"
#include "vesk_mla/kernels/mainloop.h"
#include "vesk_mla/kernels/mainloop_small.h"
#include "vesk_mla/kernels/traits.h"
#include "vesk_mla/params.h"
#include "vesk_mla/platform/device.h"

namespace vesk {

// Key tiles of n >= 0 keys, without the overflow of n + kBlockN - 1 near INT_MAX.
template <int kBlockN>
VESK_DEVICE int key_tiles(int n) {
  return n / kBlockN + (n % kBlockN != 0);
}

// Block (m_block, head, part): the 64-row query tile m_block of one head against the key tiles
// that scheduler part `part` covers, sequence by sequence.
//
// Plans and tensor values are not trusted: a part is used only when it was made for this batch
// and these key lengths and begins where its predecessor ends, and a sequence only when its
// length fits block_table and its split count and slots agree with num_splits and the
// accumulators (the producer path checks the pages). Otherwise the block writes NaN into the
// rows it owns (see store_nan_rowblock) and reads nothing else. These are a few compares per
// block and per sequence. Split slots are written only when num_splits ascends, so that no two
// sequences share one (see store_rowblock); else part 0 marks them all NaN, below.
template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
VESK_KERNEL(Kernel_traits::kNThreads)
vesk_fwd_splitkv_mla_kernel(Vesk_fwd_mla_params params) {
  constexpr int kBlockN = Kernel_traits::kBlockN;
  const int m_block = blockIdx.x;
  const int bidh = blockIdx.y;
  const int partition_idx = blockIdx.z;
  const int batch_size = params.batch_size;

  VESK_DYNAMIC_SHARED(char, smem);
  SharedStorage& ss = *reinterpret_cast<SharedStorage*>(smem);

  // The part record in two 16-byte loads.
  const SchedulerPart* part =
      reinterpret_cast<const SchedulerPart*>(params.tile_scheduler_metadata_ptr) + partition_idx;
  const int4 head = *reinterpret_cast<const int4*>(part);
  const int4 identity = *(reinterpret_cast<const int4*>(part) + 1);
  const int begin_idx = head.x, begin_seqlen = head.y, end_idx = head.z, end_seqlen = head.w;
  const int begin_n_split_idx = identity.x;
  // A part past the batch owns none of its rows; part 0 always begins the batch.
  if (begin_idx >= batch_size && partition_idx > 0) return;

  // Where the next part must begin: the next record, or the end of the batch after the last.
  int next_idx = batch_size, next_seqlen = 0, next_split = 0;
  if (partition_idx + 1 < params.num_sm_parts) {
    next_idx = part[1].begin_idx;
    next_seqlen = part[1].begin_seqlen;
    next_split = part[1].begin_n_split_idx;
  }
  // Cuts lie on the key-tile grid, or the tile across a cut would be counted by both parts: a
  // part begins on a tile boundary (the part before it ends where it begins, checked below, so a
  // cut off the grid makes the later part's rows, and through the combine the sequence's, NaN).
  // begin_seqlen non-negative and a multiple of kBlockN in one test of its bits.
  constexpr unsigned kSignAndOffGrid = 0x80000000u | (kBlockN - 1);
  bool part_ok =
      identity.y == batch_size && begin_idx >= 0 && begin_idx <= end_idx && end_idx < batch_size &&
      (static_cast<unsigned>(begin_seqlen) & kSignAndOffGrid) == 0 && begin_n_split_idx >= 0;
  if (partition_idx == 0)
    part_ok = part_ok && begin_idx == 0 && begin_seqlen == 0 && begin_n_split_idx == 0;
  if (part_ok) {
    const int last_len = mla::sequence_keys<Kernel_traits>(params, end_idx);
    const int last_split = end_idx == begin_idx ? begin_n_split_idx : 0;
    const bool ends_whole = end_seqlen == last_len;
    part_ok = mla::sequence_keys<Kernel_traits>(params, begin_idx) == identity.z &&
              last_len == identity.w &&
              (ends_whole ? next_idx == end_idx + 1 && next_seqlen == 0 && next_split == 0
                          : next_idx == end_idx && next_seqlen == end_seqlen &&
                                static_cast<long long>(next_split) == last_split + 1ll);
  }
  // A part that does not fit owns the sequences it claims and those between it and where the
  // next part begins (nobody else covers them); part 0 also owns those before it. They all go
  // through the loop below as bad sequences.
  int first = begin_idx, last = end_idx;
  if (!part_ok) {
    first = partition_idx == 0 || begin_idx < 0 ? 0 : begin_idx;
    last = next_idx > end_idx ? next_idx - 1 : end_idx;
    if (last >= batch_size) last = batch_size - 1;
  }

  // Uniform per warp, so the two paths never split a warp.
  const int warp_group_idx =
      __shfl_sync(0xffffffff, int(threadIdx.x) / Kernel_traits::kNThreadsS, 0);

  for (int batch_idx = first; batch_idx <= last; ++batch_idx) {
    const int seqlen_k = mla::sequence_keys<Kernel_traits>(params, batch_idx);
    const int n_split_idx = batch_idx == begin_idx ? begin_n_split_idx : 0;
    const int n_block_min = batch_idx == begin_idx ? begin_seqlen / kBlockN : 0;
    const int piece_end = batch_idx == end_idx ? end_seqlen : seqlen_k;
    const int split_begin = params.num_splits_ptr[batch_idx];
    const int split_end = params.num_splits_ptr[batch_idx + 1];
    // The length fits block_table (sparse: the pair's entries of indices), the piece lies inside
    // its sequence, and the sequence's split slots lie inside the accumulators, with this piece's
    // split index among them (the last one exactly when the piece reaches the end of the
    // sequence).
    bool ok = part_ok && seqlen_k >= 0 && mla::sequence_fits<Kernel_traits>(params, seqlen_k) &&
              piece_end >= 0 && split_begin >= 0 && split_begin < split_end &&
              split_end <= params.num_accum_slots;
    const int n_blocks = ok ? key_tiles<kBlockN>(seqlen_k) : 0;
    const int n_block_max = ok ? key_tiles<kBlockN>(piece_end) : 0;
    const int splits = ok ? split_end - split_begin : 0;
    const bool reaches_end = n_block_max == n_blocks;
    const bool no_split = n_block_min == 0 && reaches_end;
    ok = ok && n_block_min <= n_block_max && n_block_max <= n_blocks &&
         (reaches_end ? n_split_idx == splits - 1 : n_split_idx < splits - 1) &&
         no_split == (splits == 1);
    if (batch_idx > first) __syncthreads();  // the previous epilogue has read smem_o
    if (!ok) {
      // The last piece of the sequence (the next part does not go on with it), or a sequence the
      // part owns without a piece, owns its final rows; any other piece only its split slot.
      const bool has_piece = batch_idx >= begin_idx && batch_idx <= end_idx;
      const bool ends_sequence = !has_piece || batch_idx < end_idx || next_idx != end_idx;
      mla::store_nan_rowblock<Kernel_traits>(params, batch_idx, bidh, m_block, ends_sequence,
                                             has_piece ? n_split_idx : -1);
      continue;
    }
    if constexpr (Kernel_traits::kSmallRows) {
      mla::small::compute_attn_small<Kernel_traits, Is_causal>(
          params, ss, warp_group_idx, batch_idx, bidh, n_split_idx, seqlen_k, n_block_min,
          n_block_max, no_split);
    } else {
      mla::compute_attn_1rowblock_splitkv_mla<Kernel_traits, Is_causal>(
          params, ss, warp_group_idx, batch_idx, bidh, m_block, n_split_idx, seqlen_k, n_block_min,
          n_block_max, no_split);
    }
  }
  // A num_splits whose ranges overlap between sequences (or leave the accumulators) gives no
  // sequence slots of its own: no block has written a split slot, and the blocks of part 0 mark
  // every slot of their rows NaN (one writer per slot row), so that whatever the combine kernel
  // merges comes out NaN. Sequences with one split keep the rows they wrote.
  if (partition_idx == 0 && !mla::num_splits_ascend(params))
    mla::store_nan_slots<Kernel_traits>(params, bidh, m_block);
}

}  // namespace vesk
