"""Resource use of the sm_90a attention, combine and append kernels, read from the GPU module's cubins.

Needs the built GPU module and cuobjdump (PyPI's nvidia-cuda-cuobjdump); skips otherwise.
"""

import glob
import os
import re
import shutil
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAX_DYNAMIC_SMEM_SM90 = 232448  # 227 KiB opt-in per block
REGISTERS_PER_SM = 65536
ATTENTION_SMEM = 230400
ATTENTION_THREADS = 256
# The small-row kernel (kernels/traits_small.h): its shared memory by N (SharedStorageMLASmall).
SMALL = "Vesk_fwd_kernel_traits_mla_small"
SMALL_SMEM = {16: 168960, 32: 189440}


def _cuobjdump():
    try:
        import nvidia.cu13  # noqa: F401  (namespace package of the CUDA wheels)

        for base in nvidia.cu13.__path__:
            path = os.path.join(base, "bin", "cuobjdump")
            if os.path.exists(path):
                return path
    except ImportError:
        pass
    return shutil.which("cuobjdump")


def _module():
    found = sorted(glob.glob(os.path.join(ROOT, "python", "vesk_mla", "_vesk_mla_rolkadenupfix.*so")))
    found = [f for f in found if "_sim" not in os.path.basename(f)]
    return found[0] if found else None


@pytest.fixture(scope="module")
def resources():
    tool, module = _cuobjdump(), _module()
    if tool is None or module is None:
        pytest.skip("needs the GPU module and cuobjdump")
    text = subprocess.run([tool, "--dump-resource-usage", module], check=True, capture_output=True, text=True).stdout
    assert "arch = sm_90a" in text
    usage = {}
    for name, fields in re.findall(r"Function (\S+):\s*\n\s*(REG:.*)", text):
        usage[name] = {k: int(v) for k, v in re.findall(r"(\w+(?:\[\d+\])?):(\d+)", fields)}
    return usage


def _select(usage, marker):
    return {name: u for name, u in usage.items() if marker in name}


def test_attention_instances_fit_256_threads_at_230400_bytes(resources):
    """Both element types, causal and not, over the 16-bit cache and over the FP8 cache (whose key
    tiles are dequantised in the same shared memory: no byte more), and the sparse instances
    (gathered keys, no causal flag) over both caches."""
    attention = {n: u for n, u in _select(resources, "27vesk_fwd_splitkv_mla_kernel").items() if SMALL not in n}
    kinds = sorted(("sparse" in n, "fp8" in n, "bfloat16" in n, re.search(r"ELb([01])E", n).group(1))
                   for n in attention)
    assert kinds == sorted([(False, f, b, c) for f in (False, True) for b in (False, True) for c in "01"]
                           + [(True, f, b, "0") for f in (False, True) for b in (False, True)]), sorted(attention)
    for name, u in attention.items():
        assert u["LOCAL"] == 0 and u["STACK"] == 0, (name, u)  # no spills, no local arrays
        assert u["REG"] <= 255 and u["REG"] * ATTENTION_THREADS <= REGISTERS_PER_SM, (name, u)
        assert u["SHARED"] + ATTENTION_SMEM <= MAX_DYNAMIC_SMEM_SM90 + 1024, (name, u)  # 1 KiB is reserved by the system


def test_small_row_instances_fit_256_threads_and_their_shared_memory(resources):
    """N = 16 and 32, both element types, causal and not, both caches, and the sparse instances
    (non-causal): no local memory, registers for 256 threads, and the launch's dynamic shared
    memory beside the static bytes."""
    small = {n: u for n, u in _select(resources, "27vesk_fwd_splitkv_mla_kernel").items() if SMALL in n}
    kinds = sorted(("sparse" in n, "fp8" in n, "bfloat16" in n, re.search(r"ELb([01])E", n).group(1),
                    int(re.search(SMALL + r"ILi(\d+)E", n).group(1))) for n in small)
    assert kinds == sorted((s, f, b, c, r) for s in (False, True) for f in (False, True) for b in (False, True)
                           for c in ("0" if s else "01") for r in (16, 32))
    for name, u in small.items():
        rows = int(re.search(SMALL + r"ILi(\d+)E", name).group(1))
        assert u["LOCAL"] == 0 and u["STACK"] == 0, (name, u)
        assert u["REG"] <= 255 and u["REG"] * ATTENTION_THREADS <= REGISTERS_PER_SM, (name, u)
        assert u["SHARED"] + SMALL_SMEM[rows] <= MAX_DYNAMIC_SMEM_SM90 + 1024, (name, u)


def test_ten_combine_instances_use_no_local_memory(resources):
    combine = _select(resources, "35vesk_fwd_splitkv_mla_combine_kernel")
    kinds = sorted((("bfloat16" in n), int(re.search(r"Li512ELi(\d+)E", n).group(1))) for n in combine)
    assert kinds == sorted((bf, cap) for bf in (False, True) for cap in (32, 64, 96, 128, 160)), sorted(combine)
    for name, u in combine.items():
        # The only stack is the argument buffer of the device assertion's printf.
        assert u["LOCAL"] == 0 and u["STACK"] <= 32, (name, u)
        assert u["REG"] * 128 <= REGISTERS_PER_SM, (name, u)


def test_eight_append_instances_use_no_local_memory_or_shared_memory(resources):
    append = _select(resources, "vesk_append_kvcache")
    assert len(append) == 8, sorted(append)
    for name, u in append.items():
        assert u["LOCAL"] == 0 and u["STACK"] == 0 and u["SHARED"] == 0, (name, u)
        assert u["REG"] <= 64, (name, u)  # 128 threads per block, many blocks per multiprocessor


def test_fifteen_merge_instances_use_no_local_memory(resources):
    merge = _select(resources, "vesk_merge_attention_states_kernel")
    assert len(merge) == 15, sorted(merge)  # three element types, capacities 32 .. 160
    for name, u in merge.items():
        assert u["LOCAL"] == 0 and u["STACK"] == 0, (name, u)
        assert u["REG"] * 128 <= REGISTERS_PER_SM, (name, u)
