"""Option parsing shared by the main job and the benchmark: a bad option is one line on standard
error and exit status 2, never argparse's usage block or a traceback."""

from __future__ import annotations

import argparse


class UsageError(Exception):
    """A bad option or a shape the machine cannot hold: one line on standard error, status 2."""


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


def positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be positive, got {value}")
    return value


def seed(text: str) -> int:
    """A seed of torch.Generator.manual_seed: an integer that fits in 64 bits."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if not -(2**63) <= value < 2**64:
        raise argparse.ArgumentTypeError(f"must fit in 64 bits (-2**63 to 2**64 - 1), got {value}")
    return value


def int_list(minimum: int):
    """A comma-separated list of integers of at least `minimum`."""

    def parse(text: str) -> list[int]:
        try:
            values = [int(x) for x in text.split(",") if x.strip()]
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a comma-separated list of integers: {text!r}") from None
        if not values:
            raise argparse.ArgumentTypeError("needs at least one value")
        if min(values) < minimum:
            raise argparse.ArgumentTypeError(f"values must be at least {minimum}, got {min(values)}")
        return values

    return parse
