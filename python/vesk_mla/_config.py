"""The configuration the kernels are built for, as the Python side sees it, and the host heuristic
that the fake kernels mirror. The values are those of vesk_mla/config.h (the simulated module
exports them and tests/python/test_config.py ties the two). Imports nothing of the package, so
every module can import it."""

from __future__ import annotations

GPU_NAMESPACE = "_vesk_mla_rolkadenupfix"
SIM_NAMESPACE = "_vesk_mla_rolkadenupfix_sim"

# Query/key head size, value head size and page size the kernels are built for.
HEAD_SIZE = 576
HEAD_SIZE_V = 512
PAGE_BLOCK_SIZE = 64
# FP8 cache row of one token: 512 e4m3 latent values, four float32 group scales, 64 bf16 rope values.
FP8_GROUP_SIZE = 128
FP8_SCALES_OFFSET = 512
FP8_ROPE_OFFSET = 528
FP8_BYTES_PER_TOKEN = 656
# Largest finite float8 e4m3fn value: a group's absolute maximum maps to it.
FP8_E4M3_MAX = 448.0
# Ints per record of tile_scheduler_metadata.
TILE_SCHEDULER_METADATA_SIZE = 8
# Sequences of one batch: fewer than this (the scheduler's shared arrays).
MAX_BATCH_SIZE = 4096
# Folded query rows per attention block, warps per attention block, the most scheduler parts
# (the combine kernel's largest split capacity) and the scheduler's cost of one split in pages.
QUERY_ROWS_PER_TILE = 64
# At most this many folded rows per key head: the small-row kernel (keys as M, rows as N).
SMALL_ROWS_MAX = 32
ATTENTION_WARPS = 8
MAX_SM_PARTS = 160
SPLIT_OVERHEAD_BLOCKS = 5


def num_sm_parts(multi_processor_count: int, num_heads_per_head_k: int, num_heads_k: int) -> int:
    """Scheduler parts of get_mla_metadata: one per group of multiprocessors that holds one
    attention block per query tile and key head, at most MAX_SM_PARTS (0 when not even one group
    fits)."""
    query_tiles = -(-num_heads_per_head_k // QUERY_ROWS_PER_TILE)
    return min(multi_processor_count // num_heads_k // query_tiles, MAX_SM_PARTS)
