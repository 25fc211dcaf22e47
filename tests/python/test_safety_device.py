"""Values inside tensors and plans that do not fit the call, through the simulated operator:
stale and mixed plans, page numbers and key lengths the tables cannot hold, scales that are not
positive, NaN queries. Every row a bad value touches comes out NaN (output and lse), every other
row is the reference's, and the plan records are deterministic."""

import math

import pytest
import torch

import vesk_mla
from vesk_mla.workload import make_decode_inputs

pytestmark = pytest.mark.skipif(not vesk_mla.sim_module_loaded(), reason="simulated module not built")


@pytest.fixture(autouse=True)
def _unchecked(monkeypatch):
    """The kernels' own guards, not the host's checked mode (on by default in this build)."""
    monkeypatch.setenv("VESK_MLA_CHECKED", "0")

HEADS, HEADS_K, SEQLEN_Q = 16, 1, 2
SEQLENS = [300, 130, 0, 700]


def plan(seqlens, heads=HEADS, seqlen_q=SEQLEN_Q):
    return vesk_mla.get_mla_metadata(torch.tensor(seqlens, dtype=torch.int32), seqlen_q * heads // HEADS_K, HEADS_K)


def row_nan(out, lse):
    """[batch, seqlen_q, heads] mask of rows whose 512 columns and lse are all NaN."""
    return out.isnan().all(dim=-1) & lse.transpose(1, 2).isnan()


def row_any_nan(out, lse):
    return out.isnan().any(dim=-1) | lse.transpose(1, 2).isnan()


def run(inputs, tsm, num_splits, scale=1 / 24):
    return vesk_mla.mha_fwd_kvcache_mla(
        inputs["q"], inputs["kcache"], inputs["seqlens_k"], inputs["block_table"], tsm, num_splits,
        softmax_scale=scale, is_causal=True)


def assert_rows(out, lse, ref_out, ref_lse, nan_seqs, either_seqs=(), nan_rows=None):
    """Sequences in nan_seqs (or the [batch, seqlen_q, heads] mask nan_rows) are NaN rows; those
    in either_seqs are NaN rows or the reference's; all other rows are the reference's."""
    batch = out.shape[0]
    must = torch.zeros(out.shape[:3], dtype=torch.bool)
    for b in nan_seqs:
        must[b] = True
    if nan_rows is not None:
        must |= nan_rows
    is_nan = row_nan(out, lse)
    assert bool(is_nan[must].all()), f"rows not NaN: {(~is_nan & must).nonzero().tolist()[:8]}"
    may = must.clone()
    for b in either_seqs:
        may[b] |= is_nan[b]
    # Everything else: no NaN anywhere, and the reference's numbers.
    keep = ~may
    assert not bool(row_any_nan(out, lse)[keep].any()), "NaN outside the rows a bad value touched"
    tol = vesk_mla.output_tolerance(out.dtype, ref_out.abs().max().item())
    for b in range(batch):
        rows = keep[b]
        if rows.any():
            torch.testing.assert_close(out[b].double()[rows], ref_out[b][rows], **tol)
            torch.testing.assert_close(lse[b].transpose(0, 1).double()[rows], ref_lse[b].transpose(0, 1)[rows],
                                       **vesk_mla.lse_tolerance())


@pytest.fixture
def inputs():
    return make_decode_inputs(SEQLENS, SEQLEN_Q, HEADS, HEADS_K, torch.bfloat16, "cpu", seed=3)


@pytest.fixture
def reference(inputs):
    return vesk_mla.mla_decode_reference(inputs["q"], inputs["kcache"], inputs["seqlens_k"], inputs["block_table"],
                                         is_causal=True)


def _set_page(b, col, page):
    def mutate(x):
        x["block_table"] = x["block_table"].clone()
        x["block_table"][b, col] = page(x) if callable(page) else page
    return mutate


def _cut_off_the_tile_grid(x):
    """The plan with the cut between parts 0 and 1 (sequence 0 at key 64) moved to key 100: both
    parts would count keys 64..127."""
    tsm, num_splits = plan(SEQLENS)
    assert tsm[0, 3] == 64 and tsm[1, :2].tolist() == [0, 64]
    tsm[0, 3] = tsm[1, 1] = 100
    return tsm, num_splits


def _set_length(b, value):
    def mutate(x):
        x["seqlens_k"] = x["seqlens_k"].clone()
        x["seqlens_k"][b] = value
    return mutate


# name, mutation of the inputs (before planning), how the plan is made, sequences that must be
# NaN, sequences that may be NaN (they share a scheduler part with a bad one).
PLAN_CASES = [
    ("plan for a larger batch", None, lambda x: plan(SEQLENS + [900, 64, 65, 2000]), [0, 1, 2, 3], []),
    ("plan for other key lengths", None, lambda x: plan([236, 66, 0, 636]), [0, 3], [1, 2]),
    ("plan of the previous decode step", None, lambda x: plan([s - 1 if s else 0 for s in SEQLENS]), [0, 3], [1, 2]),
    ("page past the cache", _set_page(1, 1, lambda x: x["kcache"].shape[0]), None, [1], []),
    ("negative page", _set_page(3, 10, -7), None, [3], []),
    ("key length past the table", None, None, [1], []),  # mutated below: seqlens_k[1] past the columns
    ("cut off the key-tile grid", None, _cut_off_the_tile_grid, [0], []),
    # get_mla_metadata plans a negative length as a sequence without keys; the attention refuses it.
    ("negative key length", _set_length(1, -5), None, [1], []),
]


@pytest.mark.parametrize("name,mutate,make_plan,nan_seqs,either", PLAN_CASES, ids=[c[0] for c in PLAN_CASES])
def test_bad_plan_or_table_value_gives_nan_rows(inputs, reference, name, mutate, make_plan, nan_seqs, either):
    if mutate is not None:
        mutate(inputs)
    if name == "key length past the table":
        seqlens = inputs["seqlens_k"].clone()
        seqlens[1] = inputs["block_table"].shape[1] * 64 + 1
        inputs["seqlens_k"] = seqlens
    tsm, num_splits = make_plan(inputs) if make_plan else plan(inputs["seqlens_k"].tolist())
    out, lse = run(inputs, tsm, num_splits)
    assert_rows(out, lse, *reference, nan_seqs, either)


def test_mixed_plans_give_nan_where_the_split_counts_disagree(inputs, reference):
    # num_splits of a plan for another head count (other parts) with this call's records.
    tsm, own = plan(SEQLENS)
    _, other = plan(SEQLENS, heads=128, seqlen_q=2)
    assert tsm.shape[0] != plan(SEQLENS, heads=128, seqlen_q=2)[0].shape[0]
    counts = (own[1:] - own[:-1]) != (other[1:] - other[:-1])
    assert bool(counts.any())
    out, lse = run(inputs, tsm, other)
    disagree = [b for b in range(len(SEQLENS)) if counts[b]]
    assert_rows(out, lse, *reference, disagree, [b for b in range(len(SEQLENS)) if not counts[b]])


@pytest.mark.parametrize("what", ["kcache without pages", "block_table without columns"])
def test_empty_cache_or_table_with_positive_lengths(inputs, what):
    if what == "kcache without pages":
        inputs["kcache"] = inputs["kcache"][:0]
    else:
        inputs["block_table"] = inputs["block_table"][:, :0].contiguous()
    tsm, num_splits = plan(SEQLENS)
    out, lse = run(inputs, tsm, num_splits)
    has_keys = torch.tensor(SEQLENS) > 0
    nan = row_nan(out, lse)
    assert bool(nan[has_keys].all())
    # The sequence without keys has none either way: zero output, lse +inf.
    assert bool((out[~has_keys] == 0).all()) and bool(torch.isposinf(lse[~has_keys]).all())


@pytest.mark.parametrize("scale", [0.0, -0.125, -3.0, 1e-50, 1e30], ids=lambda s: f"scale={s:g}")
def test_any_finite_scale_gives_the_reference(inputs, scale):
    tsm, num_splits = plan(SEQLENS)
    out, lse = run(inputs, tsm, num_splits, scale=scale)
    ref_out, ref_lse = vesk_mla.mla_decode_reference(inputs["q"], inputs["kcache"], inputs["seqlens_k"],
                                                     inputs["block_table"], softmax_scale=scale, is_causal=True)
    assert_rows(out, lse, ref_out, ref_lse, [])


def test_nan_in_one_query_row_gives_nan_in_that_row_only(inputs, reference):
    q = inputs["q"].clone()
    q[3, 1, 5, 100] = float("nan")
    inputs["q"] = q
    tsm, num_splits = plan(SEQLENS)
    out, lse = run(inputs, tsm, num_splits)
    rows = torch.zeros(out.shape[:3], dtype=torch.bool)
    rows[3, 1, 5] = True
    assert_rows(out, lse, *reference, [], nan_rows=rows)


def test_plan_records_are_deterministic_and_identify_the_plan():
    seqlens = [300, 130, 0, 700, 5000]
    a, na = plan(seqlens)
    b, nb = plan(seqlens)
    assert torch.equal(a, b) and torch.equal(na, nb)
    for rec in a.tolist():
        assert rec[5] == len(seqlens)
        has_sequences = rec[0] <= rec[2]
        assert rec[6:8] == ([seqlens[rec[0]], seqlens[rec[2]]] if has_sequences else [0, 0])


def test_record_carries_the_extents_of_the_tables(inputs):
    tsm, num_splits = plan(SEQLENS)
    text = torch.ops._vesk_mla_rolkadenupfix_sim._mha_fwd_kvcache_mla_record(
        inputs["q"], inputs["kcache"], None, 512, inputs["seqlens_k"], inputs["block_table"],
        1 / math.sqrt(576), True, tsm, num_splits)
    fields = dict(kv.split("=") for kv in text.split()) if "=" in text else {}
    assert fields, text
    assert int(fields["num_blocks"]) == inputs["kcache"].shape[0]
    assert int(fields["block_table_cols"]) == inputs["block_table"].shape[1]
    assert int(fields["num_accum_slots"]) == len(SEQLENS) + tsm.shape[0]
