"""The FP8 cache rows on the Python side: quantisation, exact dequantisation, the reference over an
FP8 cache and the FP8 tolerance."""

from __future__ import annotations

import math

import pytest
import torch

import vesk_mla
from vesk_mla.reference import dequantize_fp8_cache, quantize_fp8_rows
from vesk_mla.workload import make_decode_inputs

E4M3_MAX = 448.0
E4M3_MIN_NORMAL_EXP = -6


def half_ulp_e4m3(y: torch.Tensor) -> torch.Tensor:
    """Half the e4m3 spacing at |y| (three mantissa bits; subnormal spacing 2^-9 below 2^-6)."""
    exponent = torch.floor(torch.log2(y.abs().clamp_min(2.0**E4M3_MIN_NORMAL_EXP)))
    return torch.exp2(exponent - 4)


def groups_of(latent: torch.Tensor) -> torch.Tensor:
    return latent.double().reshape(latent.shape[0], 4, 128)


def stored_scales(rows: torch.Tensor) -> torch.Tensor:
    return rows[:, 512:528].contiguous().view(torch.float32).reshape(-1, 4)


def latent_fixture(kind: str, dtype: torch.dtype) -> torch.Tensor:
    """Latent rows [n, 512] of one kind of group content."""
    gen = torch.Generator().manual_seed(len(kind))
    x = torch.randn(6, 512, generator=gen, dtype=torch.float64)
    if kind == "wide-range":  # every group at its own magnitude, from tiny to large
        x = x * torch.logspace(-6, 4, 24, dtype=torch.float64).reshape(6, 4, 1).repeat(1, 1, 128).reshape(6, 512)
    elif kind == "zero-groups":
        x.reshape(6, 4, 128)[:, 1] = 0
        x.reshape(6, 4, 128)[2] = 0
        x.reshape(6, 4, 128)[3, 3] = -0.0
    elif kind == "one-huge":  # one value at the type's largest finite magnitude, the others ordinary
        x.reshape(6, 4, 128)[:, 2, 17] = torch.finfo(dtype).max
        x.reshape(6, 4, 128)[1, 0, 0] = -torch.finfo(dtype).max
    elif kind == "subnormal":  # the type's smallest values: the scale becomes a float32 subnormal
        x = x.sign() * torch.finfo(dtype).smallest_normal * torch.rand(6, 512, generator=gen, dtype=torch.float64)
    elif kind == "ties":  # values on e4m3 rounding ties once divided by the scale (448 is the group's amax)
        x = torch.tensor([448.0, 0.5 * (1 + 1.125), 0.5 * (1.125 + 1.25), 3 * 2.0**-10, -(2.0**-10), 12.5, 15.5, -17.0],
                         dtype=torch.float64).repeat(6, 64)
    return x.to(dtype)


KINDS = ["random", "wide-range", "zero-groups", "one-huge", "subnormal", "ties"]


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16])
@pytest.mark.parametrize("kind", KINDS)
def test_round_trip_within_half_an_e4m3_ulp_of_the_group_scale(kind, dtype):
    latent = latent_fixture(kind, dtype)
    rope = torch.randn(latent.shape[0], 64, generator=torch.Generator().manual_seed(1)).to(dtype)
    rows = quantize_fp8_rows(latent, rope)
    assert rows.dtype == torch.uint8 and rows.shape == (latent.shape[0], vesk_mla.FP8_BYTES_PER_TOKEN)
    codes = rows[:, :512]
    assert not ((codes & 0x7F) == 0x7F).any(), "a NaN code from finite input"
    keys = dequantize_fp8_cache(rows)
    assert keys.dtype == torch.float64 and keys.shape == (latent.shape[0], 576)
    assert torch.isfinite(keys).all()

    x = groups_of(latent)
    amax = x.abs().amax(-1)
    scales = stored_scales(rows).double()
    expected_scales = torch.where(amax == 0, 1.0, (amax.float() / E4M3_MAX).double())
    assert torch.equal(scales, expected_scales)
    # Each value is within half an e4m3 spacing of x / scale, in units of the scale (plus the
    # float32 rounding of that quotient).
    y = x / scales.unsqueeze(-1)
    err = (keys[:, :512].reshape_as(x) - x).abs()
    bound = (half_ulp_e4m3(y) + y.abs() * 2.0**-23) * scales.unsqueeze(-1)
    assert (err <= bound).all(), f"worst excess {(err - bound).max().item()}"
    # The group's largest magnitude maps to the largest code.
    top = codes.reshape(-1, 4, 128).gather(-1, x.abs().argmax(-1, keepdim=True)).squeeze(-1)
    assert ((top[amax != 0] & 0x7F) == 0x7E).all()
    assert (keys[:, 512:] == rope.to(torch.bfloat16).double()).all()


def test_zero_group_has_scale_one_and_zero_codes():
    latent = latent_fixture("zero-groups", torch.bfloat16)
    rows = quantize_fp8_rows(latent, torch.zeros(latent.shape[0], 64, dtype=torch.bfloat16))
    zero = groups_of(latent).abs().amax(-1) == 0
    assert zero.sum() >= 5
    assert (stored_scales(rows)[zero] == 1.0).all()
    assert ((rows[:, :512].reshape(-1, 4, 128)[zero] & 0x7F) == 0).all()


def test_ties_round_to_even():
    """x / scale halfway between two e4m3 values takes the one with the even mantissa."""
    latent = torch.tensor([448.0, 1.0625, 1.1875, 3 * 2.0**-10, 2.0**-10, 12.5, 15.5, -17.0], dtype=torch.float64)
    latent = latent.repeat(1, 64).to(torch.bfloat16)
    rows = quantize_fp8_rows(latent, torch.zeros(1, 64, dtype=torch.bfloat16))
    assert stored_scales(rows)[0, 0].item() == 1.0
    assert dequantize_fp8_cache(rows)[0, :8].tolist() == [448.0, 1.0, 1.25, 2.0**-8, 0.0, 12.0, 16.0, -16.0]


def test_rope_of_a_float16_input_rounds_to_bfloat16():
    rope = torch.tensor([1 + 2.0**-10, 1 + 3 * 2.0**-8, 65504.0, -(2.0**-20)], dtype=torch.float16).repeat(1, 16)
    rows = quantize_fp8_rows(torch.zeros(1, 512, dtype=torch.float16), rope)
    assert dequantize_fp8_cache(rows)[0, 512:516].tolist() == [1.0, 1 + 2**-6, 65536.0, -(2.0**-20)]


@pytest.mark.parametrize("latent_shape,rope_shape,dtype,message", [
    ((3, 511), (3, 64), torch.bfloat16, "latent must have shape"),
    ((3, 512), (2, 64), torch.bfloat16, "rope must have shape"),
    ((3, 512), (3, 64), torch.float32, "latent must be bfloat16 or float16"),
])
def test_quantize_rejects_bad_arguments(latent_shape, rope_shape, dtype, message):
    with pytest.raises(ValueError, match=message):
        quantize_fp8_rows(torch.zeros(latent_shape, dtype=dtype), torch.zeros(rope_shape, dtype=torch.bfloat16))


def test_dequantize_reads_either_one_byte_dtype_and_any_leading_shape():
    latent = latent_fixture("random", torch.bfloat16)
    rows = quantize_fp8_rows(latent, torch.ones(6, 64, dtype=torch.bfloat16))
    as_fp8 = rows.view(torch.float8_e4m3fn).reshape(3, 2, 1, 656)
    assert torch.equal(dequantize_fp8_cache(as_fp8).reshape(6, 576), dequantize_fp8_cache(rows))
    with pytest.raises(ValueError, match="last dimension 656"):
        dequantize_fp8_cache(torch.zeros(2, 576, dtype=torch.uint8))


# ----------------------------------------------------------------------- the reference, FP8 cache

def exact_fp8_inputs(seqlens, heads, dtype, seed):
    """Decode inputs whose keys the FP8 format holds exactly (e4m3 values times a power of two,
    one value of 448 per group so the scale is that power of two), as a 16-bit cache and as the
    FP8 cache with the same pages and NaN bytes where the 16-bit cache has NaN."""
    inputs = make_decode_inputs(seqlens, 1, heads, 1, dtype, "cpu", seed=seed)
    keys = inputs["kcache"].double()
    used = ~torch.isnan(keys[..., 0])
    codes = torch.clamp(keys[..., :512] * 64, -E4M3_MAX, E4M3_MAX).to(torch.float8_e4m3fn).double()
    codes.reshape(*codes.shape[:-1], 4, 128)[..., 5] = E4M3_MAX
    exact = torch.cat([codes / 64, keys[..., 512:]], -1).to(torch.bfloat16).double()
    exact[~used] = math.nan
    kcache16 = exact.to(dtype)
    flat = exact.reshape(-1, 576)
    rows = torch.full((flat.shape[0], 656), 0xFF, dtype=torch.uint8)
    rows[used.reshape(-1)] = quantize_fp8_rows(flat[used.reshape(-1), :512].to(dtype),
                                               flat[used.reshape(-1), 512:].to(dtype))
    return inputs, kcache16, rows.reshape(*inputs["kcache"].shape[:3], 656)


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16])
def test_reference_over_the_fp8_cache_equals_it_over_the_same_keys_in_16_bits(dtype):
    inputs, kcache16, kcache8 = exact_fp8_inputs([130, 1, 64], 4, dtype, seed=3)
    args = (inputs["q"],)
    rest = (inputs["seqlens_k"], inputs["block_table"])
    out16, lse16 = vesk_mla.mla_decode_reference(*args, kcache16, *rest, is_causal=True)
    for cache in (kcache8, kcache8.view(torch.float8_e4m3fn)):
        out8, lse8 = vesk_mla.mla_decode_reference(*args, cache, *rest, is_causal=True)
        assert torch.equal(out8, out16) and torch.equal(lse8, lse16)
    assert not torch.isnan(out16).any()
    with pytest.raises(ValueError, match="vcache must be None"):
        vesk_mla.mla_decode_reference(*args, kcache8, *rest, vcache=kcache8[..., :512])


# ---------------------------------------------------------------------------- the FP8 tolerance

def rounded_like_the_kernel(kcache8: torch.Tensor, dtype: torch.dtype) -> torch.Tensor:
    """The keys as the FP8 attention kernel sees them: each element rounded once to dtype."""
    return dequantize_fp8_cache(kcache8).float().to(dtype)


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16])
def test_fp8_tolerance_admits_the_kernels_rounding_and_rejects_a_misread_scale(dtype):
    inputs = make_decode_inputs([300, 65], 1, 16, 1, dtype, "cpu", seed=9)
    kc = inputs["kcache"]
    flat = kc.reshape(-1, 576)
    rows = quantize_fp8_rows(flat[:, :512], flat[:, 512:]).reshape(*kc.shape[:3], 656)
    q, seqlens_k, block_table = inputs["q"], inputs["seqlens_k"], inputs["block_table"]
    ref_out, ref_lse = vesk_mla.mla_decode_reference(q, rows, seqlens_k, block_table)
    bound = vesk_mla.attention_score_bound(q, rows, seqlens_k, block_table)
    keys = dequantize_fp8_cache(rows)
    value_scale = keys[..., :512].nan_to_num(0).abs().max().item()
    tol = vesk_mla.output_tolerance(dtype, value_scale, kv_dtype=torch.float8_e4m3fn, score_bound=bound)
    lse_tol = vesk_mla.lse_tolerance(dtype, torch.float8_e4m3fn, score_bound=bound)

    seen_out, seen_lse = vesk_mla.mla_decode_reference(q, rounded_like_the_kernel(rows, dtype), seqlens_k, block_table)
    torch.testing.assert_close(seen_out, ref_out, **tol)
    torch.testing.assert_close(seen_lse, ref_lse, **lse_tol)

    # A kernel that reads every group with group 0's scale is far outside.
    misread = rows.clone()
    misread[..., 516:528] = misread[..., 512:516].repeat(1, 1, 1, 3)
    bad_out, bad_lse = vesk_mla.mla_decode_reference(q, misread, seqlens_k, block_table)
    assert not torch.allclose(bad_out, ref_out, **tol) or not torch.allclose(bad_lse, ref_lse, **lse_tol)


def test_fp8_tolerance_needs_the_score_bound_and_a_known_cache_type():
    with pytest.raises(ValueError, match="score_bound"):
        vesk_mla.output_tolerance(torch.bfloat16, 1.0, kv_dtype=torch.float8_e4m3fn)
    with pytest.raises(ValueError, match="kv_dtype"):
        vesk_mla.output_tolerance(torch.bfloat16, 1.0, kv_dtype=torch.float32)
    # A cache of the query's own type keeps the 16-bit tolerance.
    assert vesk_mla.output_tolerance(torch.float16, 2.0, kv_dtype=torch.float16) == vesk_mla.output_tolerance(
        torch.float16, 2.0)
