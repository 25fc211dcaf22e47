// Append kernels: write n new tokens into a paged cache at their slots, one warp per token and a
// few tokens per block, with 16-byte loads and stores. The 16-bit cache gets the latent and rope
// values as they are; the FP8 cache gets them quantised per group of 128 latent values.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "vesk_mla/config.h"
#include "vesk_mla/params.h"
#include "vesk_mla/platform/device.h"

namespace vesk {

inline constexpr int kAppendTokensPerBlock = 4;
inline constexpr int kAppendThreads = 32 * kAppendTokensPerBlock;

namespace append {

using config::kHeadSize;
using config::kHeadSizeV;
inline constexpr int kRopeSize = kHeadSize - kHeadSizeV;

// The token of the calling warp (one past the last when the block has fewer tokens).
VESK_DEVICE int64_t warp_token() {
  return int64_t(blockIdx.x) * kAppendTokensPerBlock + threadIdx.x / 32;
}

// Start of the token's cache row, or null when its slot is negative or past the cache (the
// token is skipped: nothing is written for it).
template <class CacheElement, class Slot>
VESK_DEVICE CacheElement* cache_row(const Vesk_append_params& p, int64_t token) {
  const int64_t slot = static_cast<int64_t>(static_cast<const Slot*>(p.slots_ptr)[token]);
  if (slot < 0 || slot >= p.num_slots) return nullptr;
  const int64_t page = slot / config::kPageBlockSize;  // a shift: the page size is a power of two
  const int64_t row = slot % config::kPageBlockSize;
  return static_cast<CacheElement*>(p.cache_ptr) + page * p.cache_block_stride +
         row * p.cache_row_stride;
}

// Larger of two magnitudes; NaN wins, so that a NaN input gives its group a NaN scale rather than
// being dropped (fmaxf would drop it).
VESK_DEVICE float max_keep_nan(float a, float b) { return (a > b || a != a) ? a : b; }

}  // namespace append

// 16-bit cache [num_blocks, 64, 1, 576] of Element; latent and rope of the same type. A row is
// 72 chunks of 16 bytes: lane l copies chunks l, l + 32 and l + 64.
template <class Element, class Slot>
VESK_KERNEL(kAppendThreads)
vesk_append_kvcache_kernel(Vesk_append_params params) {
  using namespace append;
  constexpr int kPerChunk = 16 / int(sizeof(Element));
  constexpr int kLatentChunks = kHeadSizeV / kPerChunk;
  constexpr int kRowChunks = kHeadSize / kPerChunk;
  const int64_t token = warp_token();
  if (token >= params.num_tokens) return;
  Element* row = cache_row<Element, Slot>(params, token);
  if (row == nullptr) return;
  const int lane = threadIdx.x % 32;
  const uint4* latent = reinterpret_cast<const uint4*>(
      static_cast<const Element*>(params.latent_ptr) + token * params.latent_row_stride);
  const uint4* rope = reinterpret_cast<const uint4*>(static_cast<const Element*>(params.rope_ptr) +
                                                     token * params.rope_row_stride);
  uint4* out = reinterpret_cast<uint4*>(row);
  CUTE_UNROLL
  for (int c = lane; c < kRowChunks; c += 32)
    out[c] = c < kLatentChunks ? latent[c] : rope[c - kLatentChunks];
}

// FP8 cache [num_blocks, 64, 1, 656] of bytes; latent and rope of Input (bf16 or fp16). Lane l
// quantises latent columns 16l .. 16l + 15, which lie in group l / 8: the group's amax is the
// maximum over its eight lanes (three shuffles). Each group's scale is amax / 448 (1 for a
// group of zeros), each code e4m3(x / scale) rounded to nearest even and saturated. Lane 0
// stores the four scales, lanes 0-7 the rope values as bfloat16.
template <class Input, class Slot>
VESK_KERNEL(kAppendThreads)
vesk_append_kvcache_fp8_kernel(Vesk_append_params params) {
  using namespace append;
  constexpr int kPerLane = kHeadSizeV / 32;  // 16 latent values
  static_assert(config::kFp8GroupSize == 8 * kPerLane && sizeof(Input) == 2);
  const int64_t token = warp_token();
  if (token >= params.num_tokens) return;
  uint8_t* row = cache_row<uint8_t, Slot>(params, token);
  if (row == nullptr) return;
  const int lane = threadIdx.x % 32;

  const uint4* latent =
      reinterpret_cast<const uint4*>(static_cast<const Input*>(params.latent_ptr) +
                                     token * params.latent_row_stride + lane * kPerLane);
  const uint4 loaded[2] = {latent[0], latent[1]};
  Input values[kPerLane];
  ::memcpy(values, loaded, sizeof(values));
  float x[kPerLane];
  float amax = 0.f;
  CUTE_UNROLL
  for (int i = 0; i < kPerLane; ++i) {
    x[i] = float(values[i]);
    amax = max_keep_nan(amax, fabsf(x[i]));
  }
  CUTE_UNROLL
  for (int offset = 1; offset < 8; offset *= 2)
    amax = max_keep_nan(amax, __shfl_xor_sync(0xffffffff, amax, offset));
  const float scale = amax == 0.f ? 1.f : amax / config::kE4m3Max;

  uint16_t codes[kPerLane / 2];
  CUTE_UNROLL
  for (int i = 0; i < kPerLane / 2; ++i)
    codes[i] = dev::cvt_e4m3x2_satfinite(x[2 * i] / scale, x[2 * i + 1] / scale);
  uint4 packed;
  ::memcpy(&packed, codes, sizeof(packed));
  reinterpret_cast<uint4*>(row)[lane] = packed;

  // Lanes 8, 16 and 24 hold the scales of groups 1, 2 and 3.
  const float scale1 = __shfl_xor_sync(0xffffffff, scale, 8);
  const float scale2 = __shfl_xor_sync(0xffffffff, scale, 16);
  const float scale3 = __shfl_xor_sync(0xffffffff, scale, 24);
  if (lane == 0)
    *reinterpret_cast<float4*>(row + config::kFp8ScalesOffset) =
        float4{scale, scale1, scale2, scale3};

  constexpr int kRopePerLane = 8;
  if (lane < kRopeSize / kRopePerLane) {
    const uint4 r =
        *reinterpret_cast<const uint4*>(static_cast<const Input*>(params.rope_ptr) +
                                        token * params.rope_row_stride + lane * kRopePerLane);
    Input in[kRopePerLane];
    ::memcpy(in, &r, sizeof(in));
    cutlass::bfloat16_t out[kRopePerLane];
    CUTE_UNROLL
    for (int i = 0; i < kRopePerLane; ++i) out[i] = cutlass::bfloat16_t(float(in[i]));
    uint4 stored;
    ::memcpy(&stored, out, sizeof(stored));
    reinterpret_cast<uint4*>(row + config::kFp8RopeOffset)[lane] = stored;
  }
}

}  // namespace vesk
