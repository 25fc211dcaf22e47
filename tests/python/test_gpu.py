"""Tests that need a Hopper GPU: results against the reference, CUDA-graph capture and replay,
and the device checks of the GPU module. They skip where no Hopper GPU is present."""

from __future__ import annotations

import pytest
import torch

import vesk_mla
from test_merge import merge_tolerance
from vesk_mla.workload import make_decode_inputs

SCALE = 1 / 24  # 576 ** -0.5, the reference's default scale

pytestmark = pytest.mark.skipif(not vesk_mla.hopper_available(),
                                reason="needs a Hopper GPU (compute capability 9.0) and the GPU module")

GPU = torch.ops._vesk_mla_rolkadenupfix


def step(seqlens, seqlen_q, heads, heads_k, dtype, seed=0):
    inputs = make_decode_inputs(seqlens, seqlen_q, heads, heads_k, dtype, "cuda", seed=seed)
    tsm, ns = vesk_mla.get_mla_metadata(inputs["seqlens_k"], seqlen_q * heads // heads_k, heads_k)
    return inputs, tsm, ns


def check_against_reference(inputs, out, lse, causal, dtype):
    ref_out, ref_lse = vesk_mla.mla_decode_reference(inputs["q"], inputs["kcache"], inputs["seqlens_k"],
                                                     inputs["block_table"], is_causal=causal)
    scale = max(ref_out.abs().max().item(), 1.0)
    torch.testing.assert_close(out.cpu().double(), ref_out, **vesk_mla.output_tolerance(dtype, scale))
    torch.testing.assert_close(lse.cpu().double(), ref_lse, **vesk_mla.lse_tolerance())


@pytest.mark.parametrize("seqlens,seqlen_q,heads,heads_k,dtype,causal", [
    ([0, 1, 63, 64, 65, 130, 4000], 1, 128, 1, torch.bfloat16, False),
    ([0, 1, 63, 64, 65, 130, 4000], 2, 128, 1, torch.float16, True),
    ([3000, 1000, 17], 2, 16, 2, torch.bfloat16, True),
])
def test_results_against_reference(seqlens, seqlen_q, heads, heads_k, dtype, causal):
    inputs, tsm, ns = step(seqlens, seqlen_q, heads, heads_k, dtype)
    out, lse = vesk_mla.mha_fwd_kvcache_mla(inputs["q"], inputs["kcache"], inputs["seqlens_k"],
                                            inputs["block_table"], tsm, ns, is_causal=causal, softmax_scale=SCALE)
    torch.cuda.synchronize()
    check_against_reference(inputs, out, lse, causal, dtype)


def test_cuda_graph_capture_and_replay():
    """Plan and attention captured in one graph; replays follow new key lengths and queries
    written into the captured input tensors."""
    dtype = torch.bfloat16
    inputs, _, _ = step([2000, 700, 64], 1, 128, 1, dtype)
    seqlens_k, q = inputs["seqlens_k"], inputs["q"]

    def decode():
        tsm, ns = vesk_mla.get_mla_metadata(seqlens_k, 128, 1)
        return vesk_mla.mha_fwd_kvcache_mla(q, inputs["kcache"], seqlens_k, inputs["block_table"], tsm, ns, softmax_scale=SCALE)

    side = torch.cuda.Stream()
    side.wait_stream(torch.cuda.current_stream())
    with torch.cuda.stream(side):
        decode()  # warm-up outside the capture
    torch.cuda.current_stream().wait_stream(side)
    graph = torch.cuda.CUDAGraph()
    with torch.cuda.graph(graph):
        out, lse = decode()

    graph.replay()
    torch.cuda.synchronize()
    check_against_reference(inputs, out, lse, False, dtype)

    seqlens_k.copy_(torch.tensor([1999, 1, 10], dtype=torch.int32))
    q.copy_(torch.randn(q.shape, generator=torch.Generator().manual_seed(7)).to(dtype))
    graph.replay()
    torch.cuda.synchronize()
    check_against_reference(inputs, out, lse, False, dtype)
    eager_out, eager_lse = decode()
    assert torch.equal(out, eager_out) and torch.equal(lse, eager_lse)


@pytest.mark.parametrize("seqlen_q", [1, 2])
def test_cuda_graph_writes_into_engine_buffers(seqlen_q):
    """out= and lse_out= buffers owned by the caller (the buffers of a captured decode step):
    replays write the results into them, for the dense and the FP8 cache; with two tokens the
    log-sum-exps go through the call's temporary (allocated through the caching allocator, which
    capture supports)."""
    dtype = torch.bfloat16
    for kv_dtype in (None, torch.float8_e4m3fn):
        inputs = make_decode_inputs([2000, 700, 64], seqlen_q, 128, 1, dtype, "cuda", seed=3, kv_dtype=kv_dtype)
        seqlens_k, q = inputs["seqlens_k"], inputs["q"]
        out = torch.full((3, seqlen_q, 128, 512), float("nan"), dtype=dtype, device="cuda")
        lse_out = torch.full((3, 128, seqlen_q), float("nan"), device="cuda")

        def decode():
            tsm, ns = vesk_mla.get_mla_metadata(seqlens_k, seqlen_q * 128, 1)
            vesk_mla.mha_fwd_kvcache_mla(q, inputs["kcache"], seqlens_k, inputs["block_table"], tsm, ns,
                                         softmax_scale=SCALE, is_causal=True, out=out, lse_out=lse_out)

        side = torch.cuda.Stream()
        side.wait_stream(torch.cuda.current_stream())
        with torch.cuda.stream(side):
            decode()  # warm-up outside the capture
        torch.cuda.current_stream().wait_stream(side)
        out.fill_(float("nan"))
        lse_out.fill_(float("nan"))
        graph = torch.cuda.CUDAGraph()
        with torch.cuda.graph(graph):
            decode()
        graph.replay()
        torch.cuda.synchronize()
        tsm, ns = vesk_mla.get_mla_metadata(seqlens_k, seqlen_q * 128, 1)
        eager_out, eager_lse = vesk_mla.mha_fwd_kvcache_mla(q, inputs["kcache"], seqlens_k, inputs["block_table"],
                                                            tsm, ns, softmax_scale=SCALE, is_causal=True)
        assert torch.equal(out, eager_out) and torch.equal(lse_out, eager_lse)
        if kv_dtype is None:
            check_against_reference(inputs, out, lse_out, True, dtype)


def test_kcache_on_the_cpu_reaches_the_function():
    inputs, tsm, ns = step([100], 1, 16, 1, torch.bfloat16)
    kcache = inputs["kcache"].cpu()
    with pytest.raises(RuntimeError, match="^kcache must be on CUDA$"):
        GPU.mha_fwd_kvcache_mla(inputs["q"], kcache, kcache[..., :512], 512, inputs["seqlens_k"],
                                inputs["block_table"], 1 / 24, False, tsm, ns)


def test_compile_on_the_gpu():
    inputs, _, _ = step([300, 65], 2, 16, 1, torch.float16)

    def decode(q, kcache, seqlens_k, block_table):
        tsm, ns = vesk_mla.get_mla_metadata(seqlens_k, q.shape[1] * q.shape[2], 1)
        return vesk_mla.mha_fwd_kvcache_mla(q, kcache, seqlens_k, block_table, tsm, ns, is_causal=True, softmax_scale=SCALE)

    args = (inputs["q"], inputs["kcache"], inputs["seqlens_k"], inputs["block_table"])
    for got, want in zip(torch.compile(decode, fullgraph=True)(*args), decode(*args)):
        assert torch.equal(got, want)


def test_benchmark_small_sweep(capsys):
    from vesk_mla.bench import main

    assert main(["--batch", "2", "--seqlen-k", "1024", "--heads", "128", "--seqlen-q", "1,2", "--iters", "3"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert "GB/s" in lines[0] and "TFLOPS" in lines[0]
    rows = [line.split() for line in lines[2:]]
    assert len(rows) == 2 and all(float(row[4]) > 0 and row[8].endswith("%") for row in rows)


@pytest.mark.parametrize("cache_dtype,dtype", [(torch.bfloat16, torch.bfloat16), (torch.float8_e4m3fn, torch.bfloat16),
                                               (torch.float8_e4m3fn, torch.float16)])
def test_append_agrees_with_the_simulated_device_and_captures(cache_dtype, dtype, monkeypatch):
    """The GPU's append writes the bytes the simulated device writes (the hardware e4m3
    conversion against the simulator's model), also replayed from a CUDA graph."""
    monkeypatch.setenv("VESK_MLA_CHECKED", "0")
    width = 656 if cache_dtype == torch.float8_e4m3fn else 576 * cache_dtype.itemsize
    gen = torch.Generator().manual_seed(3)
    latent = (torch.randn(300, 512, generator=gen) * 5).to(dtype)
    latent[:, 128:256] = 0
    rope = torch.randn(300, 64, generator=gen).to(dtype)
    slots = torch.randperm(8 * 64, generator=gen)[:300]
    slots[::7] = -1
    sim_cache = torch.full((8, 64, 1, width), 0x5A, dtype=torch.uint8)
    vesk_mla.append_kvcache_mla(sim_cache.view(cache_dtype), latent, rope, slots)
    gpu_cache = torch.full((8, 64, 1, width), 0x5A, dtype=torch.uint8, device="cuda")
    args = (gpu_cache.view(cache_dtype), latent.cuda(), rope.cuda(), slots.cuda())
    graph = torch.cuda.CUDAGraph()
    vesk_mla.append_kvcache_mla(*args)  # warm-up outside the capture
    torch.cuda.synchronize()
    assert torch.equal(gpu_cache.cpu(), sim_cache)
    gpu_cache.fill_(0x5A)
    with torch.cuda.graph(graph):
        vesk_mla.append_kvcache_mla(*args)
    graph.replay()
    torch.cuda.synchronize()
    assert torch.equal(gpu_cache.cpu(), sim_cache)


@pytest.mark.parametrize("kv", [None, torch.float8_e4m3fn], ids=["16bit", "fp8"])
def test_sparse_attention_agrees_with_the_simulated_device(kv):
    """The GPU's sparse kernel within the reference's tolerance, and within the same tolerance of
    the simulated device's result on the same inputs (plan included)."""
    from vesk_mla.workload import make_sparse_inputs

    inputs = make_sparse_inputs([3000, 700], 2, 128, 2048, torch.bfloat16, "cpu", seed=3, kv_dtype=kv)
    topk_length = torch.tensor([2048, 500], dtype=torch.int32)
    results = []
    for device in ("cuda", "cpu"):
        q, kcache, indices = (inputs[k].to(device) for k in ("q", "kcache", "indices"))
        tl = topk_length.to(device)
        tsm, ns = vesk_mla.get_sparse_mla_metadata(indices, 128, tl)
        out, lse = vesk_mla.mha_fwd_kvcache_mla_sparse(q, kcache, indices, tsm, ns, topk_length=tl, softmax_scale=SCALE)
        results.append((out.cpu().double(), lse.cpu().double()))
    ref_out, ref_lse = vesk_mla.mla_sparse_reference(inputs["q"], inputs["kcache"], inputs["indices"], topk_length)
    if kv is None:
        tol = vesk_mla.output_tolerance(torch.bfloat16, max(1.0, ref_out.abs().max().item()))
        lse_tol = vesk_mla.lse_tolerance()
    else:
        bound = vesk_mla.sparse_score_bound(inputs["q"], inputs["kcache"], inputs["indices"], topk_length)
        tol = vesk_mla.output_tolerance(torch.bfloat16, 8.0, kv, score_bound=bound)
        lse_tol = vesk_mla.lse_tolerance(torch.bfloat16, kv, score_bound=bound)
    for out, lse in results:
        torch.testing.assert_close(out, ref_out, **tol)
        torch.testing.assert_close(lse, ref_lse, **lse_tol)


def test_sparse_benchmark_small_sweep(capsys):
    from vesk_mla.bench import main

    assert main(["--batch", "2", "--seqlen-k", "4096", "--heads", "128", "--seqlen-q", "1", "--topk", "2048",
                 "--iters", "3"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert "sparse top-2048" in lines[0]
    rows = [line.split() for line in lines[2:]]
    assert len(rows) == 1 and float(rows[0][4]) > 0


def test_merge_of_partial_states_on_the_gpu():
    """The GPU module's merge against the float64 merge, with an empty and a NaN part."""
    gen = torch.Generator().manual_seed(5)
    out_parts = torch.randn(3, 4, 8, 512, generator=gen).to(torch.bfloat16)
    lse_parts = torch.randn(3, 4, 8, generator=gen) * 20
    lse_parts[1, 0] = float("inf")
    lse_parts[:, 1, 2] = float("inf")
    lse_parts[2, 3, 1] = float("nan")
    out, lse = vesk_mla.merge_attention_states(out_parts.cuda(), lse_parts.cuda())
    ref_out, ref_lse = vesk_mla.merge_reference(out_parts, lse_parts)
    torch.testing.assert_close(out.cpu().double(), ref_out, equal_nan=True,
                               **merge_tolerance(torch.bfloat16, 3, out_parts))
    torch.testing.assert_close(lse.cpu().double(), ref_lse, equal_nan=True, **vesk_mla.lse_tolerance())
