"""The Python package's configuration against the one the kernels are built with (config.h, as
the simulated module exports it), and the part count of get_mla_metadata on any device."""

from __future__ import annotations

import pytest
import torch

import vesk_mla
from vesk_mla import _config

SCALE = 1 / 24  # 576 ** -0.5, the reference's default scale

SIM = torch.ops._vesk_mla_rolkadenupfix_sim


@pytest.fixture(autouse=True)
def requires_sim_module():
    assert vesk_mla.sim_module_loaded(), vesk_mla._sim_load_error


def exported() -> dict:
    return {name: float(value) for name, value in (item.split("=") for item in SIM._config().split())}


def test_python_configuration_is_the_built_one():
    """Every constant config.h exports has the same value in _config.py, and _config.py holds no
    constant of its own beside them (the operator namespaces are names, not configuration)."""
    built = exported()
    ours = {k: v for k, v in vars(_config).items() if k.isupper() and not k.endswith("_NAMESPACE")}
    assert set(ours) == set(built)
    for name, value in built.items():
        assert ours[name] == value, name


# Multiprocessor counts: one part, Hopper's 132, the largest the combine kernel takes, one more,
# and devices far past it; query rows that need 1, 2 and 3 query tiles; one and two key heads.
SMS = [1, 2, 66, 132, 159, 160, 161, 320, 321, 1000, 4096]
ROWS = [1, 64, 65, 128, 129, 192]


@pytest.mark.parametrize("sms", SMS)
def test_plan_never_has_more_parts_than_the_attention_takes(sms):
    """On any device the plan's part count is the heuristic's (capped at MAX_SM_PARTS), the fake
    kernel gives the same shape, and the attention operator accepts the plan."""
    vesk_mla.set_sim_device_properties(9, 0, sms)
    seqlens = torch.tensor([300, 5], dtype=torch.int32)
    for heads_k in (1, 2):
        for rows in ROWS:
            want = min(sms // heads_k // -(-rows // 64), _config.MAX_SM_PARTS)
            assert _config.num_sm_parts(sms, rows, heads_k) == want
            if want == 0:
                with pytest.raises(RuntimeError, match="no scheduler part fits"):
                    vesk_mla.get_mla_metadata(seqlens, rows, heads_k)
                continue
            tsm, num_splits = vesk_mla.get_mla_metadata(seqlens, rows, heads_k)
            assert tsm.shape == (want, 8)
            fake_tsm, _ = vesk_mla.get_mla_metadata(seqlens.to("meta"), rows, heads_k)
            assert fake_tsm.shape == tsm.shape
            assert 1 <= tsm.shape[0] <= _config.MAX_SM_PARTS
            assert int(num_splits[-1]) >= 2  # every sequence planned


@pytest.mark.parametrize("sms", [161, 1000])
def test_attention_runs_on_a_plan_of_a_large_device(sms):
    """The plan of a device with more multiprocessors than the combine kernel has split slots
    runs through the attention and matches the reference."""
    from vesk_mla.workload import make_decode_inputs

    vesk_mla.set_sim_device_properties(9, 0, sms)
    inputs = make_decode_inputs([700, 3], 1, 16, 1, torch.bfloat16, "cpu", seed=3)
    tsm, num_splits = vesk_mla.get_mla_metadata(inputs["seqlens_k"], 16, 1)
    assert tsm.shape[0] == _config.MAX_SM_PARTS
    out, lse = vesk_mla.mha_fwd_kvcache_mla(inputs["q"], inputs["kcache"], inputs["seqlens_k"],
                                            inputs["block_table"], tsm, num_splits, softmax_scale=SCALE)
    ref_out, ref_lse = vesk_mla.mla_decode_reference(inputs["q"], inputs["kcache"], inputs["seqlens_k"],
                                                     inputs["block_table"])
    torch.testing.assert_close(out.double(), ref_out,
                               **vesk_mla.output_tolerance(torch.bfloat16, max(ref_out.abs().max().item(), 1.0)))
    torch.testing.assert_close(lse.double(), ref_lse, **vesk_mla.lse_tolerance())


METADATA_BAD_ARGUMENTS = [
    # id, seqlens_k, num_heads_per_head_k, num_heads_k
    ("strided", torch.zeros(8, dtype=torch.int32)[::2], 64, 1),
    ("int64", torch.zeros(4, dtype=torch.int64), 64, 1),
    ("two-dims", torch.zeros(2, 2, dtype=torch.int32), 64, 1),
    ("batch-limit", torch.zeros(_config.MAX_BATCH_SIZE, dtype=torch.int32), 64, 1),
    ("no-key-heads", torch.zeros(4, dtype=torch.int32), 64, 0),
    ("no-query-rows", torch.zeros(4, dtype=torch.int32), 0, 1),
    ("no-part-fits", torch.zeros(4, dtype=torch.int32), 64 * 133, 1),
]


@pytest.mark.parametrize("seqlens_k,rows,heads_k", [c[1:] for c in METADATA_BAD_ARGUMENTS],
                         ids=[c[0] for c in METADATA_BAD_ARGUMENTS])
def test_fake_plan_fails_where_get_mla_metadata_fails(seqlens_k, rows, heads_k):
    from fake_calls import fake_error, real_error

    want = real_error(SIM.get_mla_metadata, seqlens_k, rows, heads_k)
    assert want is not None
    assert fake_error(SIM.get_mla_metadata, seqlens_k, rows, heads_k) == want
