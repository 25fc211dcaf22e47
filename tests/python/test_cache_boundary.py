"""The end of the key cache and negative entries, for both operators, both caches and both kernels
(16 heads: the small-row kernel; 64 heads: the padded one), checked and unchecked: the last page
(dense) and the last slot (sparse) hold keys like any other; page num_blocks and slot
num_blocks x 64, one past the end, are refused in checked mode and make their sequence's (or
pair's) rows NaN unchecked, every other row unchanged bit for bit; every negative index is no key.

The plans have two parts, so that keys also come through the copies issued inside the loop for
later tiles. Moving a key to the end of the cache (swapping its page or row with the last one, in the cache
and in the table or indices) changes no operation of the kernel, so the results must be equal bit
for bit: no tolerance hides a read of one row past the end."""

import pytest
import torch

import vesk_mla
from vesk_mla.workload import make_decode_inputs, make_sparse_inputs

FP8 = torch.float8_e4m3fn
BF16 = torch.bfloat16
SCALE = 576**-0.5  # the tests compare calls with each other, not with a model's scale

# (heads, cache): each kernel over each cache.
KERNELS_AND_CACHES = [(16, None), (16, FP8), (64, None), (64, FP8)]


KERNEL_CACHE_IDS = [f"h{h}-{'fp8' if kv else '16bit'}" for h, kv in KERNELS_AND_CACHES]


@pytest.fixture(autouse=True)
def requires_sim_module():
    assert vesk_mla.sim_module_loaded(), vesk_mla._sim_load_error
    vesk_mla.set_sim_device_properties(9, 0, 2)  # conftest.py restores the default


def cache_rows(kcache):
    """The cache as one row per slot (bytes for the FP8 cache), sharing kcache's storage."""
    raw = kcache.view(torch.uint8) if kcache.dtype == FP8 else kcache
    return raw.view(-1, raw.shape[-1])


def swap_rows(kcache, a, b):
    """kcache with slots a and b (rows of 64-slot pages, or whole pages when given as slices)
    exchanged."""
    cache = kcache.clone()
    rows = cache_rows(cache)
    rows[a], rows[b] = rows[b].clone(), rows[a].clone()
    return cache


def swap_values(t, a, b):
    """t with every entry a replaced by b and every b by a."""
    return torch.where(t == a, b, torch.where(t == b, a, t))


def assert_same_bits(got, want):
    for g, w in zip(got, want):
        assert torch.equal(g.view(torch.int16 if g.element_size() == 2 else torch.int32),
                           w.view(torch.int16 if w.element_size() == 2 else torch.int32))


def dense_call(inputs, block_table):
    seqlens_k = inputs["seqlens_k"]
    plan = vesk_mla.get_mla_metadata(seqlens_k, inputs["q"].shape[2], 1)
    return vesk_mla.mha_fwd_kvcache_mla(inputs["q"], inputs["kcache"], seqlens_k, block_table, *plan,
                                        softmax_scale=SCALE)


def sparse_call(inputs, indices):
    plan = vesk_mla.get_sparse_mla_metadata(indices, inputs["q"].shape[2])
    return vesk_mla.mha_fwd_kvcache_mla_sparse(inputs["q"], inputs["kcache"], indices, *plan, softmax_scale=SCALE)


@pytest.mark.parametrize("heads,kv", KERNELS_AND_CACHES, ids=KERNEL_CACHE_IDS)
def test_dense_last_page_is_a_page_and_the_next_one_is_not(monkeypatch, heads, kv):
    inputs = make_decode_inputs([300, 260], 1, heads, 1, BF16, "cpu", seed=31, kv_dtype=kv)
    table = inputs["block_table"]
    num_blocks = inputs["kcache"].shape[0]
    last, moved = num_blocks - 1, int(table[1, 2])  # sequence 1's third page
    monkeypatch.setenv("VESK_MLA_CHECKED", "1")
    want = dense_call(inputs, table)
    assert not want[0].isnan().any()
    pages = slice(last * 64, num_blocks * 64), slice(moved * 64, (moved + 1) * 64)
    moved_inputs = dict(inputs, kcache=swap_rows(inputs["kcache"], *pages))
    assert_same_bits(dense_call(moved_inputs, swap_values(table, moved, last)), want)

    past = table.clone()
    past[1, 1] = num_blocks
    with pytest.raises(RuntimeError, match=rf"block_table\[1\]\[1\] = {num_blocks} is not a page of kcache "
                                           rf"\(num_blocks = {num_blocks}\)"):
        dense_call(inputs, past)
    monkeypatch.setenv("VESK_MLA_CHECKED", "0")
    out, lse = dense_call(inputs, past)
    assert out[1].isnan().all() and lse[1].isnan().all()
    assert_same_bits((out[0], lse[0]), (want[0][0], want[1][0]))


def sparse_inputs(heads, kv):
    """Two sequences, two query tokens each, 256 keys per pair (four key tiles), every entry a key."""
    return make_sparse_inputs([300, 260], 2, heads, 256, BF16, "cpu", seed=32, kv_dtype=kv, negatives=0.0)


@pytest.mark.parametrize("heads,kv", KERNELS_AND_CACHES, ids=KERNEL_CACHE_IDS)
def test_sparse_last_slot_is_a_key_and_the_next_one_is_not(monkeypatch, heads, kv):
    inputs = sparse_inputs(heads, kv)
    indices = inputs["indices"]
    num_slots = inputs["kcache"].shape[0] * 64
    monkeypatch.setenv("VESK_MLA_CHECKED", "1")
    want = sparse_call(inputs, indices)
    assert not want[0].isnan().any()
    # Keys of the first and the third tile of pair (0, 0) moved to the last two slots.
    moved_cache, moved_indices = inputs["kcache"], indices
    for last, slot in ((num_slots - 1, int(indices[0, 0, 150])), (num_slots - 2, int(indices[0, 0, 3]))):
        moved_cache = swap_rows(moved_cache, slot, last)
        moved_indices = swap_values(moved_indices, slot, last)
    assert (moved_indices == num_slots - 1).any()
    assert_same_bits(sparse_call(dict(inputs, kcache=moved_cache), moved_indices), want)

    past = indices.clone()
    past[1, 0, 100] = num_slots
    with pytest.raises(RuntimeError, match=rf"indices\[1\]\[0\]\[100\] = {num_slots} is not a slot of kcache "
                                           rf"\(num_blocks x 64 = {num_slots} slots\)"):
        sparse_call(inputs, past)
    monkeypatch.setenv("VESK_MLA_CHECKED", "0")
    out, lse = sparse_call(inputs, past)
    assert out[1, 0].isnan().all() and lse[1, :, 0].isnan().all()
    keep = torch.ones(2, 2, dtype=torch.bool)
    keep[1, 0] = False
    assert_same_bits((out[keep], lse.transpose(1, 2)[keep]), (want[0][keep], want[1].transpose(1, 2)[keep]))


# Negative entries: -1, a page's worth, one past a page, and the extremes whose unsigned value
# lies far past the cache.
NEGATIVE_SLOTS = [-2, -64, -65, -(2**31) + 1, -(2**31)]


@pytest.mark.parametrize("heads,kv", KERNELS_AND_CACHES, ids=KERNEL_CACHE_IDS)
def test_every_negative_slot_is_no_key(monkeypatch, heads, kv):
    """Negative entries at the first, a middle and the last key of each tile give the result of
    -1 there, bit for bit, in both modes."""
    inputs = sparse_inputs(heads, kv)
    holes = inputs["indices"].clone()
    for pair, j in [((0, 0), 0), ((0, 1), 63), ((1, 0), 64), ((1, 1), 127), ((1, 1), 150), ((0, 0), 255)]:
        holes[pair][j] = -1
    want = sparse_call(inputs, holes)
    assert not want[0].isnan().any()
    for i, value in enumerate(NEGATIVE_SLOTS):
        monkeypatch.setenv("VESK_MLA_CHECKED", "01"[i % 2])
        assert_same_bits(sparse_call(inputs, torch.where(holes == -1, value, holes)), want)
