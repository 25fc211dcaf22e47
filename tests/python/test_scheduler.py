"""get_mla_metadata through the simulated module: argument checks, the part count taken from the
simulated SM count, the worked plans, and the plan's invariants on random batches."""

import random
import re

import pytest
import torch

import vesk_mla
from vesk_mla._config import PAGE_BLOCK_SIZE, SPLIT_OVERHEAD_BLOCKS

assert vesk_mla.sim_module_loaded(), vesk_mla._sim_load_error
ops = torch.ops._vesk_mla_rolkadenupfix_sim

OVERHEAD = SPLIT_OVERHEAD_BLOCKS
BARE_CHECK = "Expected {} to be true, but got false.  (Could this error message be improved?  If so, please report an enhancement request to PyTorch.)"


def lengths(values):
    return torch.tensor(values, dtype=torch.int32)


def plan(seqlens, num_heads_per_head_k=64, num_heads_k=1):
    """Runs the operator; returns (records as 5-tuples, num_splits as a list)."""
    metadata, num_splits = ops.get_mla_metadata(lengths(seqlens), num_heads_per_head_k, num_heads_k)
    records = [tuple(row[:5]) for row in metadata.tolist()]
    return records, num_splits.tolist()


def plan_with_parts(seqlens, parts):
    """The plan for `parts` parts: one key head, one query tile, `parts` simulated SMs."""
    ops.set_device_properties(9, 0, parts)
    return plan(seqlens, 64, 1)


def model_walk(seqlens, parts):
    """Independent statement of the walk: greedy parts of budget ceil(total / parts) + overhead."""
    blocks = [-(-n // PAGE_BLOCK_SIZE) for n in seqlens]
    total = sum(b + OVERHEAD for b in blocks)
    budget = -(-total // parts) + OVERHEAD
    idx = block = split = 0
    num_splits, records = [0], []
    for _ in range(parts):
        start = (idx, block * PAGE_BLOCK_SIZE, split)
        left = budget
        while idx < len(seqlens):
            cost = blocks[idx] + OVERHEAD - block
            if cost > left:
                if left - OVERHEAD > 0:
                    block, split = block + left - OVERHEAD, split + 1
                break
            num_splits.append(num_splits[-1] + split + 1)
            left -= cost
            idx, block, split = idx + 1, 0, 0
        if block > 0:
            end = (idx, block * PAGE_BLOCK_SIZE)
        else:
            end = (idx - 1, seqlens[idx - 1] if idx > 0 else 0)
        records.append((start[0], start[1], end[0], end[1], start[2]))
    return records, num_splits


def check_invariants(seqlens, parts, records, num_splits):
    """What the attention and combine kernels rely on, checked without the walk."""
    batch = len(seqlens)
    assert len(records) == parts and len(num_splits) == batch + 1
    assert num_splits[0] == 0
    counts = [num_splits[i + 1] - num_splits[i] for i in range(batch)]
    assert min(counts, default=1) >= 1, "a sequence without a split"
    if batch:
        assert num_splits[batch] <= batch + parts - 1
    covered = [0] * batch  # tokens covered so far, in part order
    pieces = [0] * batch
    block_cover = [[0] * -(-n // PAGE_BLOCK_SIZE) for n in seqlens]
    for p, (start_idx, start_token, end_idx, end_token, start_split) in enumerate(records):
        if start_idx > end_idx:
            assert start_idx == batch, f"empty part {p} before the end of the batch"
            continue
        for i in range(start_idx, end_idx + 1):
            begin = start_token if i == start_idx else 0
            end = end_token if i == end_idx else seqlens[i]
            split = start_split if i == start_idx else 0
            assert begin == covered[i], f"part {p}: pieces of sequence {i} do not chain"
            assert split == pieces[i], f"part {p}: split index of sequence {i}"
            assert begin % PAGE_BLOCK_SIZE == 0 and (end % PAGE_BLOCK_SIZE == 0 or end == seqlens[i]) and end <= seqlens[i]
            for b in range(begin // PAGE_BLOCK_SIZE, -(-end // PAGE_BLOCK_SIZE)):
                block_cover[i][b] += 1
            covered[i], pieces[i] = end, pieces[i] + 1
    assert covered == list(seqlens)
    assert pieces == counts, "split counts differ from the pieces in the records"
    for i, cover in enumerate(block_cover):
        assert all(c == 1 for c in cover), f"sequence {i}: a block not covered exactly once"


# ------------------------------------------------------------------------------------- checks

@pytest.mark.parametrize(
    "seqlens_k, message",
    [
        (torch.arange(8, dtype=torch.int32)[::2], BARE_CHECK.format("seqlens_k.is_contiguous()")),
        (torch.arange(4, dtype=torch.int64), BARE_CHECK.format("seqlens_k.dtype() == torch::kInt32")),
        # Both wrong: contiguity is checked first.
        (torch.arange(8, dtype=torch.int64)[::2], BARE_CHECK.format("seqlens_k.is_contiguous()")),
        (torch.full((4096,), 64, dtype=torch.int32), "seqlens_k must hold fewer than 4096 sequences (the scheduler kernel's shared arrays hold the batch's "
         "4096 split counts; split larger batches into several plans and calls), got 4096"),
    ],
    ids=["non-contiguous", "int64", "non-contiguous int64", "batch 4096"],
)
def test_rejects_bad_key_lengths(seqlens_k, message):
    with pytest.raises(RuntimeError) as error:
        ops.get_mla_metadata(seqlens_k, 64, 1)
    assert str(error.value).splitlines()[0] == message


def test_wrapper_names_int64_key_lengths():
    # The operator keeps PyTorch's bare check text; the package's wrapper names the dtype given.
    with pytest.raises(TypeError, match=r"^seqlens_k must have dtype torch.int32, got torch.int64$"):
        vesk_mla.get_mla_metadata(torch.tensor([64, 128]), 64, 1)


@pytest.mark.parametrize(
    "num_heads_per_head_k, num_heads_k, message",
    [
        (64, 0, "num_heads_k must be positive, got 0"),
        (64, -2, "num_heads_k must be positive, got -2"),
        (0, 1, "num_heads_per_head_k must be positive, got 0"),
        (-64, 1, "num_heads_per_head_k must be positive, got -64"),
        (64, 133, "no scheduler part fits: num_heads_k (133) x query tiles (1) exceeds the device's 132 multiprocessors"
         " (the attention grid holds one block per query tile, key head and part: at most 0 query rows per key head fit one call here)"),
        (64 * 67, 2, "no scheduler part fits: num_heads_k (2) x query tiles (67) exceeds the device's 132 multiprocessors"
         " (the attention grid holds one block per query tile, key head and part: at most 4224 query rows per key head fit one call here)"),
        # Not narrowed to 32 bits first (that would read as 64 rows, one tile).
        (2**32 + 64, 1, "no scheduler part fits: num_heads_k (1) x query tiles (67108865) exceeds the device's 132 "
         "multiprocessors (the attention grid holds one block per query tile, key head and part: at most 8448 query rows per key head fit one call here)"),
    ],
)
def test_rejects_head_counts_without_parts(num_heads_per_head_k, num_heads_k, message):
    with pytest.raises(RuntimeError) as error:
        ops.get_mla_metadata(lengths([100, 200]), num_heads_per_head_k, num_heads_k)
    assert str(error.value).splitlines()[0] == message


# ------------------------------------------------------------------------- part count and shapes

@pytest.mark.parametrize(
    "sm_count, num_heads_per_head_k, num_heads_k, parts",
    [
        (132, 128, 1, 66),
        (132, 64, 1, 132),
        (132, 65, 1, 66),
        (132, 1, 1, 132),
        (132, 128, 4, 16),   # 132 / 4 = 33, then / 2 tiles
        (78, 192, 2, 13),    # 78 / 2 = 39, then / 3 tiles
        (132, 64 * 132, 1, 1),
    ],
)
def test_part_count_from_the_device(sm_count, num_heads_per_head_k, num_heads_k, parts):
    ops.set_device_properties(9, 0, sm_count)
    seqlens_k = lengths([1000, 0, 3000])
    result = ops.get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k)
    assert isinstance(result, list) and len(result) == 2
    metadata, num_splits = result
    assert metadata.shape == (parts, 8) and num_splits.shape == (4,)
    assert metadata.dtype == num_splits.dtype == torch.int32
    assert metadata.device == num_splits.device == seqlens_k.device
    check_invariants([1000, 0, 3000], parts, [tuple(r[:5]) for r in metadata.tolist()], num_splits.tolist())


# ------------------------------------------------------------------------------- worked plans

def test_two_sequences_on_132_sms():
    # 128 query rows on one key head: 132 / 1 / 2 = 66 parts, budget 7 blocks per part.
    records, num_splits = plan([1000, 3000], num_heads_per_head_k=128, num_heads_k=1)
    expected = [(0, 128 * p, 0, 128 * (p + 1), p) for p in range(7)] + [(0, 896, 0, 1000, 7)]
    expected += [(1, 128 * s, 1, 128 * (s + 1), s) for s in range(23)] + [(1, 2944, 1, 3000, 23)]
    expected += [(2, 0, 1, 3000, 0)] * 34
    assert records == expected
    assert num_splits == [0, 8, 32]


def test_four_sequences_over_four_parts():
    # 8 SMs, 2 key heads, 64 query rows: (8 / 2) / 1 = 4 parts.
    ops.set_device_properties(9, 0, 8)
    records, num_splits = plan([1000, 200, 64, 3000], num_heads_per_head_k=64, num_heads_k=2)
    assert records == [(0, 0, 1, 64, 0), (1, 64, 3, 512, 1), (3, 512, 3, 1920, 1), (3, 1920, 3, 3000, 2)]
    assert num_splits == [0, 1, 3, 4, 7]


def test_empty_batch():
    records, num_splits = plan_with_parts([], 3)
    assert records == [(0, 0, -1, 0, 0)] * 3
    assert num_splits == [0]


def test_same_plan_on_every_call():
    seqlens = [777, 0, 64, 12345, 65]
    first = plan_with_parts(seqlens, 17)
    for _ in range(3):
        assert plan_with_parts(seqlens, 17) == first


# ------------------------------------------------------------------------------ random batches

def random_length(rng):
    kind = rng.randrange(6)
    if kind == 0:
        return 0
    if kind == 1:
        return PAGE_BLOCK_SIZE * rng.randint(1, 500)
    if kind == 2:
        return PAGE_BLOCK_SIZE * rng.randint(0, 500) + 1
    if kind == 3:
        return rng.randint(1, 200)
    return rng.randint(0, 40000)


@pytest.mark.parametrize("seed", range(6))
def test_random_batches(seed):
    rng = random.Random(seed)
    for round_ in range(50):
        batch = rng.randint(1, 4095) if round_ % 10 == 0 else rng.randint(1, 80)
        parts = rng.randint(1, 4) if round_ % 7 == 0 else rng.randint(1, 160)
        seqlens = [random_length(rng) for _ in range(batch)]
        records, num_splits = plan_with_parts(seqlens, parts)
        context = f"seed {seed}, round {round_}: batch {batch}, parts {parts}"
        try:
            check_invariants(seqlens, parts, records, num_splits)
        except AssertionError as error:
            raise AssertionError(f"{context}: {error}") from None
        assert (records, num_splits) == model_walk(seqlens, parts), context
