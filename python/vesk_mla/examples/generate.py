"""Greedy generation of a transformers latent-attention model through vesk_mla.

    python -m vesk_mla.examples.generate                       # a tiny glm4_moe_lite built locally
    python -m vesk_mla.examples.generate --model <hub id or local folder>

Prints the cache bytes per token (the model's own cache after its own generate(), the per-head
keys and values its attention expands from it at every step, the latent cache's 16-bit and FP8
rows) and tokens per second of the model's own path and of the integration. On a machine without
a Hopper GPU both run on the CPU and the kernels on the simulated device: those are CPU timings,
not GPU speed.
"""

from __future__ import annotations

import argparse
import sys
import time

import torch


def _tiny_model(heads: int, layers: int):
    import transformers

    config = transformers.Glm4MoeLiteConfig(
        vocab_size=1024, hidden_size=256, intermediate_size=512, moe_intermediate_size=128, num_hidden_layers=layers,
        num_attention_heads=heads, num_key_value_heads=heads, n_routed_experts=4, num_experts_per_tok=2,
        q_lora_rank=128, kv_lora_rank=512, qk_rope_head_dim=64, qk_nope_head_dim=64, v_head_dim=64,
        max_position_embeddings=4096, pad_token_id=0, bos_token_id=None, eos_token_id=None,
        attn_implementation="eager",
    )
    torch.manual_seed(0)
    return transformers.AutoModelForCausalLM.from_config(config).to(torch.bfloat16).eval()


def _load(name: str):
    import transformers

    return transformers.AutoModelForCausalLM.from_pretrained(name, dtype=torch.bfloat16).eval()


def _timed_generate(model, ids, new_tokens):
    with torch.no_grad():
        start = time.perf_counter()
        out = model.generate(
            ids, attention_mask=torch.ones_like(ids), max_new_tokens=new_tokens, min_new_tokens=new_tokens,
            do_sample=False, return_dict_in_generate=True,
        )
        seconds = time.perf_counter() - start
    return out, ids.shape[0] * new_tokens / seconds


def _row(label: str, value: float, note: str = "") -> None:
    print(f"  {label:48s}{value:9.1f}" + (f"  ({note})" if note else ""))


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--model", help="hub id or local folder (default: a tiny glm4_moe_lite, random weights)")
    parser.add_argument("--heads", type=int, default=16, help="heads of the default model")
    parser.add_argument("--layers", type=int, default=2, help="layers of the default model")
    parser.add_argument("--batch", type=int, default=2)
    parser.add_argument("--prompt-tokens", type=int, default=100)
    parser.add_argument("--new-tokens", type=int, default=32)
    args = parser.parse_args(argv)

    import copy

    import vesk_mla
    from vesk_mla.integrations import transformers as vesk_transformers

    model = _load(args.model) if args.model else _tiny_model(args.heads, args.layers)
    modules = vesk_transformers.find_latent_attention(model)
    if not modules:
        print(f"{type(model).__name__} has no latent-attention module", file=sys.stderr)
        return 2
    config = modules[0].config
    heads = modules[0].kv_b_proj.weight.shape[0] // (config.qk_nope_head_dim + config.v_head_dim)
    torch.manual_seed(1)
    ids = torch.randint(3, model.config.vocab_size, (args.batch, args.prompt_tokens))
    device = "a Hopper GPU" if vesk_mla.hopper_available() else "the simulated device (CPU timing, not GPU speed)"
    if vesk_mla.hopper_available():
        model, ids = model.cuda(), ids.cuda()

    own, own_rate = _timed_generate(model, ids, args.new_tokens)
    own_bytes = vesk_transformers.cache_bytes_per_token(own.cache)
    element = torch.finfo(model.dtype).bits // 8
    expanded = heads * (config.qk_nope_head_dim + config.qk_rope_head_dim + config.v_head_dim) * element
    layers = len(modules)
    print(f"model: {args.model or 'tiny glm4_moe_lite (random weights)'}, {layers} latent-attention layers, "
          f"{heads} heads, batch {args.batch}, prompt {args.prompt_tokens}, {args.new_tokens} new tokens")
    print("cache bytes per token and layer:")
    _row(f"model's own cache ({type(own.cache).__name__})", own_bytes / layers)
    _row("per-head keys and values its attention expands", expanded, "at every step, from its cache")
    rates = {}
    for kv_dtype in ("bf16", "fp8"):
        enabled = copy.deepcopy(model)
        vesk_transformers.enable(enabled, kv_dtype=kv_dtype)
        out, rates[kv_dtype] = _timed_generate(enabled, ids, args.new_tokens)
        latent = [layer for layer in out.cache.layers if isinstance(layer, vesk_transformers.PagedLatentLayer)]
        tokens = sum(sum(layer.lengths) for layer in latent)
        pages = sum(layer.pages_used for layer in latent)
        _row(f"latent cache {kv_dtype}", out.cache.latent_bytes() / (64 * pages),
             f"{out.cache.latent_bytes() / tokens:.0f} with the unused rows of partly filled pages")
        differ = (out.sequences != own.sequences).any(0).nonzero()
        first = "none" if len(differ) == 0 else f"new token {int(differ[0]) - ids.shape[1]}"
        print(f"    first greedy token unlike the model's own: {first}")
    print(f"tokens per second on {device}:")
    _row("model's own path", own_rate)
    for kv_dtype, rate in rates.items():
        _row(f"vesk_mla, latent cache {kv_dtype}", rate)
    return 0


if __name__ == "__main__":
    sys.exit(main())
