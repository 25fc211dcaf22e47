"""transformers' latent-attention models through vesk_mla (vesk_mla.integrations.transformers).

Tiny random models of three families (glm4_moe_lite and youtu dense, glm_moe_dsa sparse with
an indexer's top-k), built locally: 2 layers, 16 heads (the small-row kernel for decode tokens,
the padded kernel for prompts), kv_lora_rank 512 and rope 64 as the kernels take, bfloat16.

Logits are compared in units of one bfloat16 epsilon times the step's largest |logit|. The
absorbed form rounds at other points than the model's own path (the latent query and output
instead of per-head keys and values), so logits move by a few roundings of the cache's element
type. The bounds are four such roundings: 4 units with the 16-bit cache, 32 with the FP8 cache
(an e4m3 rounding, 2^-4 relative, is 8 units); measured over these cases at most 1.6 and 22.5.
Where a greedy token differs from the model's own path, the two candidates' logits of that path
must be within twice the bound of a tie (each may move by the bound).
"""

import copy

import pytest
import torch

import vesk_mla

transformers = pytest.importorskip("transformers")
vt = pytest.importorskip("vesk_mla.integrations.transformers")

pytestmark = pytest.mark.skipif(not vesk_mla.sim_module_loaded(), reason="simulated module not built")

EPS = torch.finfo(torch.bfloat16).eps
LOGIT_BOUND = {"bf16": 4, "fp8": 32}  # in EPS x max|logit| of the step
NEW_TOKENS = 16
PROMPT = 21
PADDING = 9  # the second prompt is 12 tokens, left-padded

COMMON = dict(
    vocab_size=256, hidden_size=64, intermediate_size=128, num_hidden_layers=2, num_attention_heads=16,
    num_key_value_heads=16, q_lora_rank=32, qk_nope_head_dim=16, v_head_dim=16, max_position_embeddings=512,
    pad_token_id=0, bos_token_id=None, eos_token_id=None, attn_implementation="eager",
    # Weights of std 0.1 (default 0.02) give scores of a few units: the softmax scale then matters.
    initializer_range=0.1,
)
MOE = dict(moe_intermediate_size=32, n_routed_experts=4, num_experts_per_tok=2)


def _config(family, **overrides):
    if family == "glm4_moe_lite":
        return transformers.Glm4MoeLiteConfig(**{**COMMON, **MOE, "mlp_layer_types": ["dense", "sparse"], **overrides})
    if family == "youtu":
        # YaRN rope scaling with mscale_all_dim: the model's softmax scale is 1/sqrt(80) x mscale^2.
        yarn = {"rope_type": "yarn", "rope_theta": 10000.0, "factor": 4.0, "original_max_position_embeddings": 128,
                "mscale_all_dim": 1.0}
        return transformers.YoutuConfig(**{**COMMON, "rope_parameters": yarn, **overrides})
    # Top-k 8 of up to 37 tokens: a real selection; the second layer reuses the first one's.
    return transformers.GlmMoeDsaConfig(
        **{**COMMON, **MOE, "first_k_dense_replace": 1, "index_topk": 8, "index_head_dim": 80, "index_n_heads": 4,
           "indexer_types": ["full", "shared"], **overrides}
    )


@pytest.fixture(scope="module", autouse=True)
def few_threads():
    """Tiny matmuls on many threads spend their time in the thread pool (15x slower here)."""
    threads = torch.get_num_threads()
    torch.set_num_threads(min(threads, 2))
    yield
    torch.set_num_threads(threads)


def _model(family, seed=0, **overrides):
    torch.manual_seed(seed)
    return transformers.AutoModelForCausalLM.from_config(_config(family, **overrides)).to(torch.bfloat16).eval()


def _prompts():
    generator = torch.Generator().manual_seed(1)
    ids = torch.randint(3, 256, (2, PROMPT), generator=generator)
    mask = torch.ones_like(ids)
    ids[1, :PADDING], mask[1, :PADDING] = 0, 0
    return ids, mask


def _generate(model, **kwargs):
    ids, mask = _prompts()
    with torch.no_grad():
        return model.generate(
            ids, attention_mask=mask, max_new_tokens=NEW_TOKENS, do_sample=False, output_logits=True,
            return_dict_in_generate=True, **kwargs,
        )


@pytest.fixture(scope="module")
def references():
    """Per family: the model before enable() and its own eager generate()."""
    out = {}
    for family in ("glm4_moe_lite", "youtu", "glm_moe_dsa"):
        model = _model(family)
        out[family] = (model, _generate(model))
    return out


def _own_logits(model, sequences):
    """The model's own logits for the new tokens of ``sequences`` [2, PROMPT + NEW_TOKENS], decoded
    as generate() decodes (the prompt, then one token a step, over its own cache): [2, steps, vocab]."""
    _, mask = _prompts()
    mask = torch.cat([mask, torch.ones(2, NEW_TOKENS, dtype=mask.dtype)], dim=1)
    positions = (mask.cumsum(-1) - 1).masked_fill(mask == 0, 0)  # as generate() numbers them
    cache = transformers.DynamicCache(config=model.config)
    logits = []
    with torch.no_grad():
        for start, end in [(0, PROMPT)] + [(p, p + 1) for p in range(PROMPT, PROMPT + NEW_TOKENS - 1)]:
            out = model(
                sequences[:, start:end], attention_mask=mask[:, :end], position_ids=positions[:, start:end],
                cache=cache, use_cache=True,
            )
            logits.append(out.logits[:, -1].float())
    return torch.stack(logits, dim=1)


def _units(logits, reference):
    """Largest |logits - reference| per step in EPS x max|reference logit| of the step: [batch, steps]."""
    return (logits - reference).abs().amax(-1) / reference.abs().amax(-1) / EPS


@pytest.mark.parametrize(
    "family, kv_dtype, sms",
    [
        ("glm4_moe_lite", "bf16", 132),
        ("glm4_moe_lite", "fp8", 132),
        # 2 multiprocessors: a call takes 8 prompt tokens at 16 heads, so the prompt goes in 3 chunks.
        ("glm4_moe_lite", "bf16", 2),
        ("youtu", "bf16", 132),
        ("youtu", "fp8", 132),
        ("glm_moe_dsa", "bf16", 132),
        ("glm_moe_dsa", "fp8", 132),
    ],
)
def test_generate_matches_the_models_own_path(references, family, kv_dtype, sms):
    reference_model, eager = references[family]
    model = copy.deepcopy(reference_model)
    handle = vt.enable(model, kv_dtype=kv_dtype)
    vesk_mla.set_sim_device_properties(9, 0, sms)
    out = _generate(model)
    assert isinstance(out.cache, vt.LatentCache)
    bound = LOGIT_BOUND[kv_dtype]

    # Logits at every step against the model's own path over the same tokens.
    own = _own_logits(reference_model, out.sequences)
    logits = torch.stack(out.logits, dim=1).float()
    units = _units(logits, own)
    assert units.max() <= bound, f"logits off by {units.max():.2f} x eps x max|logit| (bound {bound})"

    # Greedy tokens: the model's own generate() gives the same, or the first difference is a near tie.
    for b in range(2):
        ours, theirs = out.sequences[b, PROMPT:], eager.sequences[b, PROMPT:]
        differ = (ours != theirs).nonzero()
        if len(differ) == 0:
            continue
        step = int(differ[0])
        step_logits = eager.logits[step][b].float()
        gap = (step_logits[theirs[step]] - step_logits[ours[step]]) / step_logits.abs().max() / EPS
        assert gap <= 2 * bound, (
            f"sequence {b} step {step}: token {int(ours[step])} instead of {int(theirs[step])}, "
            f"{gap:.2f} x eps x max|logit| from a tie (allowed: {2 * bound}, two logits within {bound} each)"
        )
    handle.disable()


@pytest.mark.parametrize("kv_dtype", ["bf16", "fp8"])
def test_cache_holds_the_latent_of_real_tokens_only(references, kv_dtype):
    """Every latent layer holds pages of 576 16-bit or 656 FP8 bytes per token, only as many as
    the real (non-padding) tokens need, no per-head keys; layer 0's rows of the prompt tokens are
    the model's own latent and rope key (in the FP8 format, its quantisation)."""
    reference_model, eager = references["glm4_moe_lite"]
    model = copy.deepcopy(reference_model)
    vt.enable(model, kv_dtype=kv_dtype)
    cache = _generate(model).cache
    ids, mask = _prompts()
    real = mask.sum(1) + NEW_TOKENS  # the last generated token is never fed back: the cache holds one less
    real = (real - 1).tolist()
    row_bytes = vesk_mla.FP8_BYTES_PER_TOKEN if kv_dtype == "fp8" else 1152
    for layer in cache.layers:
        assert isinstance(layer, vt.PagedLatentLayer)
        assert layer.keys is None and layer.values is None
        assert layer.lengths == real
        assert layer.pages_used == sum(-(-n // 64) for n in real)
        assert layer.latent_bytes() == layer.pages_used * 64 * row_bytes
    assert cache.latent_bytes() == 2 * sum(-(-n // 64) for n in real) * 64 * row_bytes

    # The model's own cache of layer 0 holds the latent [b, 1, positions, 512] and rope [.., 64].
    own = eager.cache.layers[0]
    layer = cache.layers[0]
    pages = layer.pages.view(torch.uint8).reshape(-1, row_bytes)
    for b in range(2):
        positions = mask[b].nonzero().flatten()
        tokens = layer.token_of_position[b, positions]
        assert torch.equal(tokens, torch.arange(len(positions)))
        assert (layer.token_of_position[b, : PROMPT - len(positions)] == -1).all()  # padding: no token
        table = layer.block_tables[b]
        slots = torch.tensor([table[t // 64] * 64 + t % 64 for t in tokens.tolist()])
        latent, rope = own.keys[b, 0, positions], own.values[b, 0, positions]
        if kv_dtype == "fp8":
            expected = vesk_mla.reference.quantize_fp8_rows(latent, rope)
        else:
            expected = torch.cat([latent, rope], dim=-1).contiguous().view(torch.uint8)
        assert torch.equal(pages[slots], expected)


def test_eos_ends_one_sequence_and_the_other_goes_on(references):
    """With EOS set to the first token of prompt 0, generate() pads that sequence from then on
    (its pad tokens still go through the cache) and prompt 1 decodes as on the model's own path."""
    reference_model, eager = references["glm4_moe_lite"]
    eos = int(eager.sequences[0, PROMPT])
    model = copy.deepcopy(reference_model)
    vt.enable(model)
    ids, mask = _prompts()
    with torch.no_grad():
        own = reference_model.generate(ids, attention_mask=mask, max_new_tokens=NEW_TOKENS, do_sample=False, eos_token_id=eos)
        ours = model.generate(ids, attention_mask=mask, max_new_tokens=NEW_TOKENS, do_sample=False, eos_token_id=eos)
    assert torch.equal(ours, own)
    assert (ours[0, PROMPT + 1 :] == COMMON["pad_token_id"]).all() and (ours[1, PROMPT:] != eos).all()


def test_reordered_rows_keep_pages_of_their_own():
    """Beam search: after rows 0 and 1 both become old row 0, each row's next token goes into its
    own pages and the shared prefix is row 0's in both."""
    layer = vt.PagedLatentLayer(torch.bfloat16, torch.bfloat16)
    latent, rope = torch.randn(2, 1, 3, 512).bfloat16(), torch.randn(2, 1, 3, 64).bfloat16()
    layer.update(latent, rope)
    layer.reorder_cache(torch.tensor([0, 0]))
    next_latent, next_rope = torch.randn(2, 1, 1, 512).bfloat16(), torch.randn(2, 1, 1, 64).bfloat16()
    layer.update(next_latent, next_rope)
    rows = layer.pages.view(-1, 576)
    for b in range(2):
        slots = [layer.block_tables[b][t // 64] * 64 + t % 64 for t in range(4)]
        expected = torch.cat([torch.cat([latent[0, 0], next_latent[b, 0]]), torch.cat([rope[0, 0], next_rope[b, 0]])], -1)
        assert torch.equal(rows[slots], expected)
    assert layer.pages_used == 2 and sorted(layer.free_pages) == [0, 1]  # the old rows' pages, free again


def test_beam_search(references):
    reference_model, _ = references["glm4_moe_lite"]
    model = copy.deepcopy(reference_model)
    vt.enable(model)
    ids, mask = _prompts()
    kwargs = dict(max_new_tokens=8, num_beams=3, do_sample=False, return_dict_in_generate=True)
    with torch.no_grad():
        own = reference_model.generate(ids, attention_mask=mask, **kwargs)
        ours = model.generate(ids, attention_mask=mask, **kwargs)
    assert isinstance(ours.cache, vt.LatentCache)
    assert torch.equal(ours.sequences, own.sequences)
    # Sums of 8 log-probabilities: measured 0.002 apart; a beam over another beam's tokens is far off.
    torch.testing.assert_close(ours.sequences_scores, own.sequences_scores, atol=0.02, rtol=0)


def test_without_a_latent_cache_the_model_runs_its_own_path(references):
    """A forward without a LatentCache (transformers makes a DynamicCache) gives the model's own
    logits bit for bit; disable() restores generate()."""
    reference_model, eager = references["glm_moe_dsa"]
    model = copy.deepcopy(reference_model)
    handle = vt.enable(model)
    ids, mask = _prompts()
    with torch.no_grad():
        assert torch.equal(model(ids, attention_mask=mask).logits, reference_model(ids, attention_mask=mask).logits)
    handle.disable()
    again = _generate(model)
    assert not isinstance(again.cache, vt.LatentCache)
    assert torch.equal(again.sequences, eager.sequences)


def test_errors():
    llama = transformers.LlamaForCausalLM(
        transformers.LlamaConfig(vocab_size=64, hidden_size=32, intermediate_size=64, num_hidden_layers=1,
                                 num_attention_heads=4, num_key_value_heads=4)
    )
    with pytest.raises(ValueError, match="no latent-attention module"):
        vt.enable(llama)
    for overrides, message in [
        ({"kv_lora_rank": 256}, "kv_lora_rank 256"),
        ({"qk_rope_head_dim": 32}, "qk_rope_head_dim 32"),
    ]:
        with pytest.raises(ValueError, match=message):
            vt.enable(_model("youtu", **overrides))
    model = _model("youtu")
    with pytest.raises(ValueError, match="pages of 64 tokens"):
        vt.enable(model, page_size=128)
    with pytest.raises(ValueError, match="kv_dtype must be one of"):
        vt.enable(model, kv_dtype="int8")
    with pytest.raises(RuntimeError, match=r"built for transformers 5\.27\.x, found 5\.26\.0"):
        vt.check_transformers_version("5.26.0")
    handle = vt.enable(model)
    with pytest.raises(ValueError, match="already enabled"):
        vt.enable(model)
    # Padding after a real token in one call: the causal kernel would misalign the queries.
    ids, _ = _prompts()
    mask = torch.ones_like(ids)
    mask[0, 5] = 0
    with torch.no_grad(), pytest.raises(ValueError, match="padding only before"):
        model(ids, attention_mask=mask, cache=handle.new_cache())


def test_enable_checks_the_installed_version(monkeypatch):
    monkeypatch.setattr(transformers, "__version__", "6.0.0")
    with pytest.raises(RuntimeError, match="found 6.0.0"):
        vt.enable(_model("youtu"))


def test_example_loads_a_model_from_a_folder(tmp_path, capsys):
    from vesk_mla.examples import generate

    _model("youtu").save_pretrained(tmp_path)
    assert generate.main(["--model", str(tmp_path), "--prompt-tokens", "8", "--new-tokens", "2"]) == 0
    printed = capsys.readouterr().out
    assert "2 latent-attention layers, 16 heads" in printed
    assert "latent cache bf16                                  1152.0" in printed
    assert "latent cache fp8                                    656.0" in printed
    assert "simulated device (CPU timing, not GPU speed)" in printed
