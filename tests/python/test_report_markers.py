"""The kernel report's `// report:` markers are found or the report fails: a project source named
by the SASS line table resolves to this checkout (wherever the module was built) or is an error
naming it, and an instance whose model reads a marker that no instruction carries is an error
naming the instance and the marker. Small hand-made kernels; nothing built is needed."""

import os

import kernel_report as kr
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MARKER_LINES = {"rescale": 1, "mask": 2, "no-key": 3, "dequant": 4}

DENSE = "vesk_fwd_splitkv_mla_kernel<Vesk_fwd_kernel_traits_mla<576, 64, cutlass::bfloat16_t, 512>, false>"
SPARSE = "vesk_fwd_splitkv_mla_kernel<Vesk_fwd_kernel_traits_mla_sparse<cutlass::bfloat16_t>, false>"
FP8 = "vesk_fwd_splitkv_mla_kernel<Vesk_fwd_kernel_traits_mla_fp8<cutlass::bfloat16_t>, false>"
SMALL = "vesk_fwd_splitkv_mla_kernel<Vesk_fwd_kernel_traits_mla_small<16, cutlass::bfloat16_t>, false>"
SPARSE_SMALL = ("vesk_fwd_splitkv_mla_kernel<Vesk_fwd_kernel_traits_mla_sparse<Vesk_fwd_kernel_traits_mla_small"
                "<16, cutlass::bfloat16_t>>, false>")
FP8_SMALL = ("vesk_fwd_splitkv_mla_kernel<Vesk_fwd_kernel_traits_mla_fp8<Vesk_fwd_kernel_traits_mla_small"
             "<32, cutlass::bfloat16_t>>, false>")


@pytest.fixture
def marked_source(tmp_path):
    """A source outside the project with one marker per line (MARKER_LINES)."""
    path = tmp_path / "marked.h"
    path.write_text("".join(f"x();  // report: {m}\n" for m in MARKER_LINES))
    return str(path)


def _kernel(name, source, carried):
    instrs = [kr.parse_instr(16 * i, "FADD R1, R2, R3", [(source, MARKER_LINES[m])]) for i, m in enumerate(carried)]
    return kr.Kernel(name=name, demangled=name, instrs=instrs)


def test_a_project_source_resolves_to_this_checkout_or_is_an_error():
    # Built in another checkout (as a shared compiler cache hands objects on): this checkout's file.
    line = next(i for i, t in enumerate(open(os.path.join(ROOT, "vesk_mla", "kernels", "mask.h")), 1)
                if "// report: mask" in t)
    elsewhere = "/elsewhere/checkout/build/main/../../vesk_mla/kernels/mask.h"
    assert kr.project_source(elsewhere) == os.path.join(ROOT, "vesk_mla", "kernels", "mask.h")
    assert kr.markers(kr.parse_instr(0, "FSEL R1, R2, R3, P0", [(elsewhere, line)])) == {"mask"}
    # A project source this checkout lacks: an error naming it, not an instruction without markers.
    gone = "/elsewhere/checkout/vesk_mla/kernels/gone.h"
    with pytest.raises(kr.MissingSource, match="gone.h"):
        kr.markers(kr.parse_instr(0, "FADD R1, R2, R3", [(gone, 3)]))
    # A toolkit header that is not installed carries no markers: no error.
    assert kr.project_source("/no/such/cuda/include/cuda_fp16.hpp") is None
    assert kr.markers(kr.parse_instr(0, "FADD R1, R2, R3", [("/no/such/cuda/include/cuda_fp16.hpp", 7)])) == set()


@pytest.mark.parametrize("name, carried, missing", [
    (DENSE, ("rescale", "mask"), None),
    (DENSE, ("rescale",), "mask"),
    (SMALL, ("mask",), "rescale"),
    (SPARSE, ("rescale", "mask"), "no-key"),
    (SPARSE_SMALL, ("rescale", "no-key"), None),  # masks through its zero fill: no mask marker read
    (FP8, ("rescale", "mask", "no-key"), "dequant"),
    (FP8_SMALL, ("rescale", "mask"), "dequant"),
    (FP8_SMALL, ("rescale", "mask", "dequant"), None),
])
def test_an_instance_without_a_marker_its_model_reads_is_an_error(marked_source, name, carried, missing):
    k = _kernel(name, marked_source, carried)
    if missing is None:
        kr.check_markers(k)
    else:
        with pytest.raises(kr.MissingMarker, match=rf"{kr.short_name(name)} .* marker\(s\) {missing}$"):
            kr.check_markers(k)
