"""Context-parallel decode (vesk_mla.distributed) in real gloo groups of 2, 3 and 4 processes on
loopback, spawned once per group size and bounded in time: every layout, dense and sparse, both
caches, 16 and 128 heads and both result and query forms give the single-rank result, bit for bit
the same on a second run; uneven and empty shards; sparse indices all on one rank; the faults end
on every rank with the error and leave the caches as they were. Plus the layouts' arithmetic."""

from __future__ import annotations

import pytest
import torch

from vesk_mla._cp_job import Case, run_group
from vesk_mla.cp_model import price_cp_step
from vesk_mla.distributed import Contiguous, Interleaved, head_slices, local_slots

FP16 = torch.float16
CASES = [
    Case("interleaved_dense_bf16", (300, 130, 5)),
    Case("interleaved16_dense_fp8_slices", (200, 77), layout=("interleaved", 16), fp8=True, result="slice",
         query="slice"),
    Case("contiguous_dense_fp16_causal_mtp", (300, 70), seqlen_q=3, causal=True, layout=("contiguous", 128),
         dtype=FP16, result="slice"),
    Case("interleaved_sparse_bf16", (300, 70), topk=40, topk_length=(40, 13), query="slice"),
    Case("contiguous_sparse_fp8_slices", (260, 90), topk=32, layout=("contiguous", 64), fp8=True, result="slice"),
    Case("sparse_indices_on_one_rank", (300, 100), topk=24, one_rank_positions=True, result="slice"),
    # Uneven and empty shards: a sequence only rank 0 holds, one without keys, short chunks.
    Case("empty_shards", (5, 0, 70), layout=("interleaved", 16)),
    Case("contiguous_empty_shards", (70, 3), layout=("contiguous", 64), result="slice", query="slice"),
    Case("heads128_dense_fp8", (150,), heads=128, fp8=True),
    Case("heads128_sparse_slices", (130,), heads=128, topk=20, result="slice", query="slice"),
]
FAULTS = [
    Case("fault_dtype_differs", (100, 20), fault="dtype"),
    Case("fault_shape_differs", (100, 20), fault="shape"),
    Case("fault_group_size", (100, 20), fault="group"),
    Case("fault_rank_raises", (100, 20), fault="raise"),
    Case("fault_rank_raises_unchecked", (100, 20), fault="raise", check=False),
]
EXPECTED_ERRORS = {
    "fault_dtype_differs": "context-parallel step differs across ranks: dtype: rank 0 'torch.bfloat16', "
                           "rank 1 'torch.float16'",
    "fault_shape_differs": "context-parallel layer call failed on 1 of {cp} ranks: rank 1: ValueError: q must be "
                           "torch.bfloat16 (2, 1, 16, 576)",
    "fault_group_size": "ValueError: the group has {cp} ranks, the layout shards the cache over {cp1}",
    "fault_rank_raises": "context-parallel layer call failed on 1 of {cp} ranks: rank 0: RuntimeError: kcache must "
                         "have shape (num_blocks, 64, 1, 576)",
}
CP_SIZES = (2, 3, 4)
_results: dict = {}


def results(cp_size: int) -> dict:
    """Every case in one group of cp_size processes (spawned once per size)."""
    if cp_size not in _results:
        _results[cp_size] = run_group(cp_size, CASES + FAULTS, timeout_s=240, collective_timeout_s=60)
    return _results[cp_size]


@pytest.mark.parametrize("case", [c.name for c in CASES])
@pytest.mark.parametrize("cp_size", CP_SIZES)
def test_merged_equals_single_rank(cp_size, case):
    ranks = results(cp_size)[case]
    assert [r["rank"] for r in ranks] == list(range(cp_size))
    for seen in ranks:
        assert "error" not in seen and "crash" not in seen, seen
        assert seen["shapes"] and seen["out_ok"] and seen["lse_ok"], seen
        assert seen["run_to_run_equal"], seen
    if case.startswith("empty_shards"):
        assert ranks[0]["empty_rows"] == 16  # the sequence without keys: lse +inf on every head
    # The new tokens were appended on the rank that holds them (16-bit caches), nowhere else.
    if "fp8" not in case:
        assert any(not seen["cache_unchanged"] for seen in ranks)


@pytest.mark.parametrize("case", [c.name for c in FAULTS if c.check])
@pytest.mark.parametrize("cp_size", CP_SIZES)
def test_faults_end_on_every_rank_with_the_error(cp_size, case):
    ranks = results(cp_size)[case]
    message = EXPECTED_ERRORS[case].format(cp=cp_size, cp1=cp_size + 1)
    assert len(ranks) == cp_size
    for seen in ranks:
        assert message in seen.get("error", ""), seen
        assert seen.get("cache_unchanged", True), seen


@pytest.mark.parametrize("cp_size", CP_SIZES)
def test_unchecked_fault_gives_nan_rows_on_the_other_ranks(cp_size):
    """check=False reads nothing on the host: the failing rank raises, the others get NaN."""
    ranks = results(cp_size)["fault_rank_raises_unchecked"]
    assert "layer call failed on rank 0: kcache must have shape" in ranks[0].get("error", ""), ranks[0]
    for seen in ranks[1:]:
        assert "error" not in seen and seen["all_nan"], seen


# ------------------------------------------------------------------------- layouts, no group

LAYOUTS = [Interleaved(3), Interleaved(2, 16), Interleaved(4, 4), Contiguous(3, 128), Contiguous(2, 64)]


@pytest.mark.parametrize("layout", LAYOUTS, ids=repr)
def test_layout_places_every_token_once(layout):
    """Every position on exactly one rank at a distinct local position, local positions of a rank
    dense from 0, and the local lengths the count of each rank's positions below a length."""
    positions = torch.arange(1000)
    ranks = layout.rank_of(positions)
    local = layout.local_position(positions)
    for r in range(layout.cp_size):
        mine = local[ranks == r]
        assert torch.equal(mine, torch.arange(mine.numel()))
        lengths = torch.tensor([0, 1, 63, 64, 65, 500, 1000])
        counts = torch.tensor([int((ranks[:n] == r).sum()) for n in lengths.tolist()])
        assert torch.equal(layout.local_length(lengths, r), counts)


def test_local_slots_map_held_tokens_through_the_local_table():
    table = torch.tensor([[7, 2, 9], [4, 5, 6]], dtype=torch.int32)
    seq = torch.tensor([0, 0, 0, 1, 1, 0])
    pos = torch.tensor([0, 1, 130, 100, -1, 577])
    # Interleaved over 3 ranks, rank 1: position p at local p // 3 (page column local // 64); 577
    # is past the table's three pages.
    assert local_slots(Interleaved(3), 1, table, seq, pos).tolist() == [-1, 7 * 64, 7 * 64 + 43, 4 * 64 + 33, -1, -1]
    # Contiguous chunks of 64 over 2 ranks, rank 1 (the last): positions 64 on, columns 1 on.
    assert local_slots(Contiguous(2, 64), 1, table, seq, pos).tolist() == [-1, -1, 9 * 64 + 2, 5 * 64 + 36, -1, -1]


def test_head_slices_are_balanced():
    assert head_slices(16, 3) == [0, 6, 11, 16]
    assert head_slices(128, 4) == [0, 32, 64, 96, 128]


def test_cp_model_shrinks_attention_with_the_shard():
    one, four = price_cp_step(131072, 1), price_cp_step(131072, 4)
    assert four["attention_us_per_layer"] == pytest.approx(one["attention_us_per_layer"] / 4)
    assert one["all_gather_us_per_layer"] == 0 and four["all_gather_us_per_layer"] > four["all_to_all_us_per_layer"]
