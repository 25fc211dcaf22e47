// Split-KV decoding attention kernel over a paged cache (head size 576, value size 512): one
// block walks the sequences of one scheduler part for one query tile and one head.
#pragma once

#include "vesk_mla/kernels/mainloop.h"
#include "vesk_mla/kernels/traits.h"
#include "vesk_mla/params.h"
#include "vesk_mla/platform/device.h"

namespace vesk {

// Block (m_block, head, part): the 64-row query tile m_block of one head against the key tiles
// that scheduler part `part` covers, sequence by sequence.
template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
VESK_KERNEL(Kernel_traits::kNThreads)
vesk_fwd_splitkv_mla_kernel(Vesk_fwd_mla_params params) {
  constexpr int kBlockN = Kernel_traits::kBlockN;
  const int m_block = blockIdx.x;
  const int bidh = blockIdx.y;
  const int partition_idx = blockIdx.z;

  VESK_DYNAMIC_SHARED(char, smem);
  SharedStorage& ss = *reinterpret_cast<SharedStorage*>(smem);

  // The first four ints of the part record in one 16-byte load.
  const SchedulerPart* part =
      reinterpret_cast<const SchedulerPart*>(params.tile_scheduler_metadata_ptr) + partition_idx;
  const int4 head = *reinterpret_cast<const int4*>(part);
  const int begin_idx = head.x, begin_seqlen = head.y, end_idx = head.z, end_seqlen = head.w;
  if (begin_idx >= params.batch_size) return;
  if (begin_idx > end_idx) return;
  const int begin_n_split_idx = part->begin_n_split_idx;

  // Uniform per warp, so the two paths never split a warp.
  const int warp_group_idx =
      __shfl_sync(0xffffffff, int(threadIdx.x) / Kernel_traits::kNThreadsS, 0);

  for (int batch_id = begin_idx; batch_id <= end_idx; ++batch_id) {
    const int seqlen_k = params.seqlens_k_ptr[batch_id];
    const int n_split_idx = batch_id == begin_idx ? begin_n_split_idx : 0;
    const int n_block_min = batch_id == begin_idx ? begin_seqlen / kBlockN : 0;
    const int n_block_max = ((batch_id == end_idx ? end_seqlen : seqlen_k) + kBlockN - 1) / kBlockN;
    const bool no_split = n_block_min == 0 && n_block_max == (seqlen_k + kBlockN - 1) / kBlockN;
    if (batch_id > begin_idx) __syncthreads();  // the previous epilogue has read smem_o
    mla::compute_attn_1rowblock_splitkv_mla<Kernel_traits, Is_causal>(
        params, ss, warp_group_idx, batch_id, bidh, m_block, n_split_idx, seqlen_k, n_block_min,
        n_block_max, no_split);
  }
}

}  // namespace vesk
