"""Attention where the scaled row maximum is far beyond 2^31: huge finite softmax scales with
unit-size scores, and large scores at 1/sqrt(576). The exponent of the row's largest score
must be exactly zero there; a rounded m * scale leaves the product's rounding error in it (more
than +-128 from 2^32 on), which overflows or vanishes the row's exponentials.

Queries and keys are small integers times a power of two, so every float32 score is exact and
the reference's nearly one-hot softmax is well defined. The FP8 cache holds the same values
exactly (integer codes, power-of-two group scales), so it is held to the 16-bit tolerances."""
import pytest
import torch

import vesk_mla
from vesk_mla.workload import make_decode_inputs, to_fp8_cache

FP8 = torch.float8_e4m3fn


@pytest.fixture(autouse=True)
def requires_sim_module():
    assert vesk_mla.sim_module_loaded(), vesk_mla._sim_load_error


def has_tied_maximum(q, kcache, seqlens_k, block_table, causal):
    """Whether some row's largest visible score is reached by two keys (the reference's float64
    scores of tied keys differ by their rounding, so their result is not well defined)."""
    rows = kcache.reshape(-1, 576).double()
    seqlen_q = q.shape[1]
    for b, n in enumerate(seqlens_k.tolist()):
        keys = torch.cat([rows[p * 64:(p + 1) * 64] for p in block_table[b].tolist()])[:n]
        for i in range(seqlen_q):
            visible = n - seqlen_q + i + 1 if causal else n
            if visible <= 0:
                continue
            s = q[b, i].double() @ keys[:visible].T  # [heads, keys]
            if ((s == s.amax(-1, keepdim=True)).sum(-1) > 1).any():
                return True
    return False


def integer_inputs(seqlens, seqlen_q, heads, dtype, power, fp8, seed, causal=False):
    """make_decode_inputs' layout (shuffled pages, NaN outside the sequences) with the values
    replaced by integers in -3..3 times 2^power, drawn until every row has one largest score."""
    inputs = make_decode_inputs(seqlens, seqlen_q, heads, 1, dtype, "cpu", seed=seed)
    gen = torch.Generator().manual_seed(seed)
    unit = 2.0 ** power
    while True:
        ints = torch.randint(-3, 4, inputs["kcache"].shape, generator=gen).to(torch.float32)
        kcache = torch.where(inputs["kcache"].isnan(), inputs["kcache"], (ints * unit).to(dtype))
        q = (torch.randint(-3, 4, inputs["q"].shape, generator=gen) * unit).to(dtype)
        if not has_tied_maximum(q, kcache, inputs["seqlens_k"], inputs["block_table"], causal):
            break
    inputs["q"] = q
    inputs["kcache"] = kcache
    if fp8:
        rows = kcache.reshape(-1, 576)
        fp8_rows = to_fp8_cache(kcache).view(torch.uint8).reshape(-1, 656).clone()  # NaN rows as written
        valid = ~rows[:, 0].isnan()
        exact = torch.cat([
            ints.reshape(-1, 576)[valid, :512].to(FP8).view(torch.uint8),
            torch.full((int(valid.sum()), 4), unit, dtype=torch.float32).view(torch.uint8),
            rows[valid, 512:].to(torch.bfloat16).view(torch.uint8),
        ], dim=1)
        fp8_rows[valid] = exact
        inputs["kcache"] = fp8_rows.view(FP8).reshape(*kcache.shape[:-1], 656)
    return inputs


# (softmax scale, power of two of the values): huge scales on unit-size values, then values of
# 2^14 (scores up to 2^32) at 1/sqrt(576) (1 / 24) and at a moderately large one.
SCALES = [(1e7, 0), (1e9, 0), (1e12, 0), (1e20, 0), (1e30, 0), (1 / 24, 14), (1e3, 12)]
# The extremes of each kind, for the larger query tiles.
SOME_SCALES = [(1e9, 0), (1e30, 0), (1 / 24, 14)]

# (key lengths, query length, causal, multiprocessors, query heads, scales): one key; several
# tiles in one part; a sequence cut across parts (the combine kernel joins them); causal rows over
# two positions; at 16 heads the small-row kernel, at 64 and 128 (one and two 64-row query tiles)
# the padded kernel's row maxima and its correction of m * scale_log2, over two key tiles.
SHAPES = [
    ([1], 1, False, 132, 16, SCALES),
    ([300], 1, False, 132, 16, SCALES),
    ([1000, 1, 130], 1, False, 8, 16, SCALES),
    ([200, 65], 2, True, 132, 16, SCALES),
    ([100], 1, False, 132, 64, SOME_SCALES),
    ([100], 1, False, 132, 128, SOME_SCALES),
]


@pytest.mark.parametrize("cache", ["16-bit", "fp8"])
@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16], ids=["bf16", "fp16"])
@pytest.mark.parametrize("shape", SHAPES,
                         ids=lambda s: f"{'x'.join(map(str, s[0]))}q{s[1]}{'c' if s[2] else ''}-{s[3]}sm-h{s[4]}")
def test_huge_scaled_row_maxima_give_the_references_result(shape, dtype, cache):
    seqlens, seqlen_q, causal, sms, heads, scales = shape
    vesk_mla.set_sim_device_properties(9, 0, sms)
    try:
        failures = []
        for i, (scale, power) in enumerate(scales):
            inputs = integer_inputs(seqlens, seqlen_q, heads, dtype, power, cache == "fp8", seed=10 + i, causal=causal)
            q, kcache, seqlens_k, block_table = (inputs[k] for k in ("q", "kcache", "seqlens_k", "block_table"))
            tsm, num_splits = vesk_mla.get_mla_metadata(seqlens_k, seqlen_q * heads, 1)
            out, lse = vesk_mla.mha_fwd_kvcache_mla(q, kcache, seqlens_k, block_table, tsm, num_splits,
                                                    softmax_scale=scale, is_causal=causal)
            ref_out, ref_lse = vesk_mla.mla_decode_reference(q, kcache, seqlens_k, block_table,
                                                             softmax_scale=scale, is_causal=causal)
            try:
                torch.testing.assert_close(out.double(), ref_out,
                                           **vesk_mla.output_tolerance(dtype, 3 * 2.0 ** power))
                assert torch.equal(torch.isposinf(lse), torch.isposinf(ref_lse))
                finite = torch.isfinite(ref_lse)
                torch.testing.assert_close(lse.double()[finite], ref_lse[finite], **vesk_mla.lse_tolerance())
            except AssertionError as e:
                failures.append(f"scale {scale}, values x 2^{power}: {str(e).splitlines()[0:3]}")
        assert not failures, "\n".join(failures)
    finally:
        vesk_mla.set_sim_device_properties(9, 0, 132)
