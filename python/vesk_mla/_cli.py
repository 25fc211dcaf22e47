"""Option parsing shared by the main job and the benchmark: a bad option is one line on standard
error and exit status 2, never argparse's usage block or a traceback."""

from __future__ import annotations

import argparse


class UsageError(Exception):
    """A bad option or a shape the machine cannot hold: one line on standard error, status 2."""


class HelpFormatter(argparse.HelpFormatter):
    """Ends every option's help with its default, a list as it is typed (1,16,64); an option whose
    default is None or a flag's False says in its own help what its absence means. A description
    laid out in lines (a module's docstring) is kept as written, a one-line one is wrapped."""

    def _get_help_string(self, action):
        help_text = action.help or ""
        default = action.default
        if not action.option_strings or default is None or default is False or default is argparse.SUPPRESS:
            return help_text
        if isinstance(default, (list, tuple)):
            default = ",".join(str(value) for value in default)
        default = str(default).replace("%", "%%")  # argparse expands %-fields in help texts
        return f"{help_text} (default: {default})".lstrip()

    def _fill_text(self, text, width, indent):
        if "\n" in text.strip():
            return "".join(indent + line for line in text.splitlines(keepends=True))
        return super()._fill_text(text, width, indent)


class Parser(argparse.ArgumentParser):
    def __init__(self, **kwargs):
        super().__init__(formatter_class=HelpFormatter, **kwargs)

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
