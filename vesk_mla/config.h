// The one configuration the kernels are built for, shared by the kernels, the launchers, the
// operator functions and the C++ tests. The Python package holds the same values in
// python/vesk_mla/_config.py; the simulated module exports VESK_CONFIG_CONSTANTS so that a test
// ties the two.
#pragma once

namespace vesk::config {

inline constexpr int kHeadSize = 576;      // query/key head size; a value is a key's first columns
inline constexpr int kHeadSizeV = 512;     // value head size = output columns
inline constexpr int kPageBlockSize = 64;  // tokens per cache page = keys per attention tile
inline constexpr int kQueryRowsPerTile = 64;  // folded query rows per attention block
inline constexpr int kSmallRowsMax = 32;      // at most this many folded rows: the small-row kernel
inline constexpr int kAttentionWarps = 8;     // warps per attention block: two warpgroups
inline constexpr int kMaxSmParts = 160;       // largest split capacity of the combine kernel
inline constexpr int kSplitOverheadBlocks = 5;  // scheduler cost of one split, in pages

// FP8 cache row of one token: the 512 latent values as e4m3 in four groups of 128, the four
// float32 group scales (value = e4m3 x scale), then the 64 rope values in bfloat16.
inline constexpr int kFp8RowBytes = 656;
inline constexpr int kFp8GroupSize = 128;
inline constexpr int kFp8ScalesOffset = 512;
inline constexpr int kFp8RopeOffset = 528;
inline constexpr float kE4m3Max = 448.f;  // largest finite e4m3fn: a group's amax maps to it

}  // namespace vesk::config

// Ints per part record of tile_scheduler_metadata (see SchedulerPart in params.h).
static constexpr int TileSchedulerMetaDataSize = 8;

// The scheduler's two shared arrays hold this many ints; num_splits needs batch_size + 1 of
// them, so a batch has at most MaxBatchSize - 1 sequences.
static constexpr int MaxBatchSize = 4096;

// Every constant above by its name in python/vesk_mla/_config.py: X(python_name, value).
#define VESK_CONFIG_CONSTANTS(X)                               \
  X(HEAD_SIZE, vesk::config::kHeadSize)                        \
  X(HEAD_SIZE_V, vesk::config::kHeadSizeV)                     \
  X(PAGE_BLOCK_SIZE, vesk::config::kPageBlockSize)             \
  X(QUERY_ROWS_PER_TILE, vesk::config::kQueryRowsPerTile)      \
  X(SMALL_ROWS_MAX, vesk::config::kSmallRowsMax)               \
  X(ATTENTION_WARPS, vesk::config::kAttentionWarps)            \
  X(MAX_SM_PARTS, vesk::config::kMaxSmParts)                   \
  X(SPLIT_OVERHEAD_BLOCKS, vesk::config::kSplitOverheadBlocks) \
  X(FP8_BYTES_PER_TOKEN, vesk::config::kFp8RowBytes)           \
  X(FP8_GROUP_SIZE, vesk::config::kFp8GroupSize)               \
  X(FP8_SCALES_OFFSET, vesk::config::kFp8ScalesOffset)         \
  X(FP8_ROPE_OFFSET, vesk::config::kFp8RopeOffset)             \
  X(FP8_E4M3_MAX, vesk::config::kE4m3Max)                      \
  X(TILE_SCHEDULER_METADATA_SIZE, TileSchedulerMetaDataSize)   \
  X(MAX_BATCH_SIZE, MaxBatchSize)
