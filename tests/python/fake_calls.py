"""Calls through the fake (meta) kernels: the arguments as fake tensors of one FakeTensorMode, so
that a view keeps its base (a value cache stays a view of its key cache) and strides, offsets and
overlap stay as they are."""

from __future__ import annotations

import torch
from torch._subclasses.fake_tensor import FakeTensorMode

BARE = "  (Could this error message be improved?  If so, please report an enhancement request to PyTorch.)"


def fake_call(op, *args):
    """op(*args) on fake copies of the tensor arguments: what the fake kernel returns or raises."""
    mode = FakeTensorMode()
    fakes = [mode.from_tensor(a) if isinstance(a, torch.Tensor) else a for a in args]
    with mode:
        return op(*fakes)


def fake_error(op, *args) -> str | None:
    """The message the fake kernel raises for op(*args) (without PyTorch's hint for checks that
    carry no message of their own), None if it returns."""
    try:
        fake_call(op, *args)
    except RuntimeError as exc:
        return str(exc).removesuffix(BARE)
    return None


def real_error(op, *args) -> str | None:
    try:
        op(*args)
    except RuntimeError as exc:
        return str(exc).removesuffix(BARE)
    return None
