"""The figures the kernel report and its tests hold the build to, in one place: registers,
instructions and modelled clocks per key tile by instance, per-call figures, the targets and the
tolerances. A model's figures (not measurements); lower a budget with the change that makes the
kernel leaner. Keys: (cache format, query type, causal flag[, warpgroup]) as the tests name the
instances ("element" is the 16-bit cache)."""

# ------------------------------------------------------------------ SASS of the padded instances

# Budgets from the current build: a change that adds instructions to a key-tile loop, registers or
# spills fails here; lower the budget when the kernel gets leaner. Keys: (cache format, query
# type, causal flag) as _kind gives them.
BUDGET_REGISTERS = {"element": 242, "fp8": 255, "sparse": 215, "sparse-fp8": 255}
BUDGET_LOOP = {  # (cache, dtype, causal, warpgroup) -> instructions per key tile
    # The softmax's exp2 without serial stalls: per element the range check as a register mask,
    # the halving and the squaring as selects through it (9 instructions with the exponent's
    # product and its rounding correction, where ptxas's own expansion had 5). The 16-bit cache:
    # the wait for the first P V group and the hand-back of the tile's rows 0..31 on top (the FP8
    # cache too).
    **{("element", d, "0", "wg0"): 860 for d in ("bf16", "fp16")},
    **{("element", d, "1", "wg0"): 928 for d in ("bf16", "fp16")},
    # The producer loop skips the key copies of a piece with a page outside the cache; it copies a
    # 16-bit tile in three parts: the rope columns after S and rows 32..63 of the value columns
    # behind a branch each, rows 0..31 of the value columns inside the second P V chain without
    # one (each copy's source size 16 or 0).
    **{("element", d, c, "wg1"): 390 for d in ("bf16", "fp16") for c in "01"},
    **{("fp8", d, "0", "wg0"): 864 for d in ("bf16", "fp16")},
    **{("fp8", d, "1", "wg0"): 932 for d in ("bf16", "fp16")},
    # The producer dequantises the next tile in four pieces as they land: 822 instructions (3.2 per
    # value: e4m3 quad to two half pairs, half to float, the scale's product, float pair to Element
    # pair, the loads and stores), the rope conversion on top for a float16 query; the copies of
    # its pieces in two parts, pieces 0, 1 inside the second P V chain without a branch (each
    # copy's source size 16 or 0), and the rope as a group of its own after S (the same, zeros
    # without a tile to copy).
    **{("fp8", "bf16", c, "wg1"): 1186 for c in "01"},
    **{("fp8", "fp16", c, "wg1"): 1242 for c in "01"},
    # Sparse attention (no causal instance): the score path masks the columns without a key on
    # every tile (two entries per lane a tile ahead, two warp OR reductions); the producer gathers
    # each row from its own slot (address per row, zero fill of rows without a key).
    **{("sparse", d, "0", "wg0"): 901 for d in ("bf16", "fp16")},
    **{("sparse", d, "0", "wg1"): 362 for d in ("bf16", "fp16")},
    **{("sparse-fp8", d, "0", "wg0"): 900 for d in ("bf16", "fp16")},
    ("sparse-fp8", "bf16", "0", "wg1"): 1220, ("sparse-fp8", "fp16", "0", "wg1"): 1276,
}
# Outside the loops: the checks of plans, lengths, pages and split slots, the NaN rows of what
# does not fit the call, and the query tile's sign for scales that are not positive (the FP8
# instances: the first tile's dequantisation besides); the num_splits check of the epilogue and
# the NaN split slots of part 0 for a num_splits that does not ascend (184 to 240 instructions);
# the first two key tiles copied before the loop.
BUDGET_KERNEL = {
    # The non-causal 16-bit kernels: 4320 plus 8 for the test that a part begins on the key-tile grid.
    ("element", "bf16", "0"): 4328, ("element", "fp16", "0"): 4328,
    ("element", "bf16", "1"): 4424, ("element", "fp16", "1"): 4424,
    ("fp8", "bf16", "0"): 6128, ("fp8", "bf16", "1"): 6232,
    ("fp8", "fp16", "0"): 6240, ("fp8", "fp16", "1"): 6344,
    ("sparse", "bf16", "0"): 4488, ("sparse", "fp16", "0"): 4488,
    ("sparse-fp8", "bf16", "0"): 6464, ("sparse-fp8", "fp16", "0"): 6576,
}


# Figures of this build on the pessimistic machine (clk per steady tile, us per call), by (cache,
# query type, causal): a stretch that grows by more than 5% fails. Lower is fine: lower the budget
# with the change.
BUDGET_OWN_PATH = {  # (wg0, wg1) at 128 heads x 1 token
    # Warpgroup 1's figure holds its waits for the copies and the tensor pipe, and with the FP8
    # cache its dequantisation's conversions at 16 lanes/clk per SM (which set the FP8 tile).
    ("element", "bf16", "0"): (2801, 1719), ("element", "bf16", "1"): (2796, 1720),
    ("element", "fp16", "0"): (2801, 1719), ("element", "fp16", "1"): (2796, 1720),
    ("fp8", "bf16", "0"): (2808, 4701), ("fp8", "bf16", "1"): (2813, 4716),
    ("fp8", "fp16", "0"): (2817, 4528), ("fp8", "fp16", "1"): (2817, 4529),
    ("sparse", "bf16", "0"): (3451, 1489), ("sparse", "fp16", "0"): (3451, 1489),
    ("sparse-fp8", "bf16", "0"): (2993, 4392), ("sparse-fp8", "fp16", "0"): (2969, 4470),
}
BUDGET_REPLAY = {  # joint replay clk per tile at 128 x 1, 128 x 2, 16 x 1
    ("element", "bf16", "0"): (3554, 3463, 6142), ("element", "bf16", "1"): (3551, 3458, 6142),
    ("element", "fp16", "0"): (3554, 3463, 6142), ("element", "fp16", "1"): (3551, 3458, 6142),
    ("fp8", "bf16", "0"): (4787, 4819, 4873), ("fp8", "bf16", "1"): (4802, 4795, 4875),
    ("fp8", "fp16", "0"): (4619, 4500, 5084), ("fp8", "fp16", "1"): (4620, 4502, 5082),
    ("sparse", "bf16", "0"): (3800, 3907, 6142), ("sparse", "fp16", "0"): (3800, 3907, 6142),
    ("sparse-fp8", "bf16", "0"): (4483, 4350, 4855), ("sparse-fp8", "fp16", "0"): (4561, 4480, 5128),
}
BUDGET_CALL_US = {  # 128 x 4096 keys and 8 x 1024 keys at 128 heads, the combine grid included
    ("element", "bf16", "0"): (267.3, 20.1), ("element", "bf16", "1"): (267.2, 20.1),
    ("element", "fp16", "0"): (267.3, 20.1), ("element", "fp16", "1"): (267.2, 20.1),
    ("fp8", "bf16", "0"): (352.2, 21.4), ("fp8", "bf16", "1"): (353.2, 21.4),
    ("fp8", "fp16", "0"): (340.4, 21.1), ("fp8", "fp16", "1"): (340.5, 21.1),
    # Sparse: 128 (or 8) query tokens of 4096 (1024) gathered keys each.
    ("sparse", "bf16", "0"): (284.5, 20.5), ("sparse", "fp16", "0"): (284.5, 20.5),
    ("sparse-fp8", "bf16", "0"): (330.9, 20.9), ("sparse-fp8", "fp16", "0"): (336.4, 21.0),
}
GROWTH = 1.05  # the tolerance: a figure may grow (a ratio drop) by at most 5% over its budget


# ------------------------------------------------------------------ the small-row instances

# Registers of this build's small-row instances (ptxas): N = 16 125-126 (16-bit cache) and 151
# (FP8; sparse 128), N = 32 234-238 and 255 (FP8), dense and sparse, none with spills.
BUDGET_SMALL_REGISTERS = {16: 185, 32: 255}


# The small-row path's tokens per second over the padded path's at 16 heads x 1 on the
# pessimistic H20, by cache (model; this build: 16-bit 1.31-1.34x, FP8 1.21-1.24x, dense and
# sparse). With MMAs of N = 16 at a third of the dense rate the small-row tile is bound by its
# 68 MMAs; the figure may not drop by more than 5%.
BUDGET_H20_SMALL_ROW_RATIO = {"16-bit": 1.31, "fp8": 1.21}


# ------------------------------------------------------------------ targets of the report

# The targets the pipeline work aims at, held on the pessimistic machine: (what, unit, at least
# (">=") or at most ("<="), goal). Worst case over the query types (and caches, where both count).
TARGETS = (
    ("16-bit cache, 128 heads x 1 token: cache read per tile", "TB/s", ">=", 2.7),
    ("16-bit cache, 128 heads x 2 tokens", "TFLOPS", ">=", 680.0),
    ("FP8 cache at 128 heads x 1: tokens/s over the 16-bit cache's", "x", ">=", 1.1),
    ("FP8 cache at 16 heads x 1 (small-row path): tokens/s over the 16-bit cache's", "x", ">=", 1.6),
    ("sparse top-2048 at 128 heads x 1: gathered tile over the dense tile", "x", "<=", 1.05),
    ("sparse at 128 heads x 1: softmax path (warpgroup 0) over the dense one's", "x", "<=", 1.0),
    ("128 x 4096 keys x 128 heads call (combine included)", "us", "<=", 230.0),
    ("H20, 16 heads x 1: small-row path over the padded path", "x", ">=", 2.0),
)
