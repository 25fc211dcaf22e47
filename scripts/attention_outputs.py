"""Runs a table of attention calls on the simulated device and saves or compares their outputs and
log-sum-exps bit for bit: a check that a change to a kernel's schedule leaves its arithmetic alone.

    PYTHONPATH=<old tree>/python python3 scripts/attention_outputs.py save /tmp/before.pt
    PYTHONPATH=python python3 scripts/attention_outputs.py compare /tmp/before.pt

The table covers the small-row kernel (8, 16 and 32 folded rows per key head) and a few calls of
the padded kernel: both query types, 16-bit and FP8 caches, causal and not, dense and sparse calls
(with topk_length), 1, 2 and 4 simulated multiprocessors (pieces split and merged), and key
lengths that end inside a tile.
"""

import argparse
import itertools
import sys
import time

import torch

import vesk_mla
from vesk_mla.workload import make_decode_inputs, make_sparse_inputs

BF16, FP16, FP8 = torch.bfloat16, torch.float16, torch.float8_e4m3fn
SCALE = 1 / 24

# (heads, seqlen_q): folded rows heads x seqlen_q per key head; 8, 16 and 32 take the small-row
# kernel's N = 8 / 16 / 32 instances, 64 and 128 the padded kernel.
SHAPES = [(8, 1), (16, 1), (32, 1), (16, 2), (8, 4), (64, 1), (128, 1)]
DENSE_SEQLENS = [[1, 200, 130], [300]]  # tiles ending inside a tile, a one-key sequence
SPARSE_SEQLENS = [300, 150]


def cases():
    for (heads, seqlen_q), dtype, kv, sms in itertools.product(SHAPES, [BF16, FP16], [None, FP8], [1, 2, 4]):
        padded = heads * seqlen_q > 32
        if padded and sms != 2:
            continue
        for causal, seqlens in itertools.product([False, True], DENSE_SEQLENS):
            if causal and seqlen_q == 1 and seqlens is DENSE_SEQLENS[1]:
                continue  # the same as not causal
            yield ("dense", heads, seqlen_q, dtype, kv, sms, causal, tuple(seqlens))
        for topk, length in [(130, None), (200, (200, 77))]:
            yield ("sparse", heads, seqlen_q, dtype, kv, sms, topk, length)


def case_name(case):
    kind, heads, seqlen_q, dtype, kv, sms, a, b = case
    return (f"{kind}-h{heads}x{seqlen_q}-{'bf16' if dtype == BF16 else 'fp16'}-{'fp8' if kv else '16bit'}-"
            f"{sms}sm-{a}-{b}")


def run(case):
    kind, heads, seqlen_q, dtype, kv, sms, a, b = case
    vesk_mla.set_sim_device_properties(9, 0, sms)
    seed = heads + 7 * seqlen_q + sms
    if kind == "dense":
        causal, seqlens = a, list(b)
        inputs = make_decode_inputs(seqlens, seqlen_q, heads, 1, dtype, "cpu", seed=seed, kv_dtype=kv)
        tsm, num_splits = vesk_mla.get_mla_metadata(inputs["seqlens_k"], heads * seqlen_q, 1)
        return vesk_mla.mha_fwd_kvcache_mla(inputs["q"], inputs["kcache"], inputs["seqlens_k"],
                                            inputs["block_table"], tsm, num_splits, softmax_scale=SCALE,
                                            is_causal=causal)
    topk, length = a, b
    inputs = make_sparse_inputs(SPARSE_SEQLENS, seqlen_q, heads, topk, dtype, "cpu", seed=seed, kv_dtype=kv,
                                negatives=0.05, negatives_at_end=3)
    topk_length = None if length is None else torch.tensor(length, dtype=torch.int32)
    tsm, num_splits = vesk_mla.get_sparse_mla_metadata(inputs["indices"], heads, topk_length)
    return vesk_mla.mha_fwd_kvcache_mla_sparse(inputs["q"], inputs["kcache"], inputs["indices"], tsm, num_splits,
                                               topk_length=topk_length, softmax_scale=SCALE)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=["save", "compare"])
    parser.add_argument("path")
    parser.add_argument("--only", default="", help="run only the cases whose name contains this text")
    args = parser.parse_args()
    assert vesk_mla.sim_module_loaded(), vesk_mla._sim_load_error
    saved = torch.load(args.path) if args.mode == "compare" else {}
    results, differing = {}, []
    start = time.time()
    for case in cases():
        name = case_name(case)
        if args.only not in name:
            continue
        out, lse = run(case)
        results[name] = (out, lse)
        if args.mode == "compare":
            old_out, old_lse = saved[name]
            same = torch.equal(out.view(torch.int16), old_out.view(torch.int16)) and torch.equal(
                lse.view(torch.int32), old_lse.view(torch.int32))
            if not same:
                differing.append(name)
                print("DIFFERS", name, flush=True)
    print(f"{len(results)} cases in {time.time() - start:.0f} s, module {vesk_mla.__file__}")
    if args.mode == "save":
        torch.save(results, args.path)
        return 0
    print("bit for bit" if not differing else f"{len(differing)} cases differ")
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
