// The one configuration the kernels are built for, shared by the kernels, the launchers, the
// operator functions and the C++ tests.
#pragma once

namespace vesk::config {

inline constexpr int kHeadSize = 576;      // query/key head size; a value is a key's first columns
inline constexpr int kHeadSizeV = 512;     // value head size = output columns
inline constexpr int kPageBlockSize = 64;  // tokens per cache page = keys per attention tile
inline constexpr int kQueryRowsPerTile = 64;    // folded query rows per attention block
inline constexpr int kMaxSmParts = 160;         // largest split capacity of the combine kernel
inline constexpr int kSplitOverheadBlocks = 5;  // scheduler cost of one split, in pages

// FP8 key cache: one 656-byte row per token (a multiple of 16, so rows stay 16-byte aligned).
// The 512 latent values as float8 e4m3 in four groups of 128 columns, the four group scales as
// float32 (value = e4m3 x scale), then the 64 rope values as bfloat16.
inline constexpr int kFp8GroupSize = 128;
inline constexpr int kFp8Groups = kHeadSizeV / kFp8GroupSize;
inline constexpr int kFp8ScaleOffset = kHeadSizeV;                      // bytes 512..527
inline constexpr int kFp8RopeOffset = kFp8ScaleOffset + 4 * kFp8Groups;  // bytes 528..655
inline constexpr int kFp8BytesPerToken = kFp8RopeOffset + 2 * (kHeadSize - kHeadSizeV);
static_assert(kFp8BytesPerToken == 656 && kFp8BytesPerToken % 16 == 0);

}  // namespace vesk::config

// Ints per part record of tile_scheduler_metadata (see SchedulerPart in params.h).
static constexpr int TileSchedulerMetaDataSize = 8;

// The scheduler's two shared arrays hold this many ints; num_splits needs batch_size + 1 of
// them, so a batch has at most MaxBatchSize - 1 sequences.
static constexpr int MaxBatchSize = 4096;
