"""Griffe extension for the API pages: the package's docstrings use reST's cross-reference roles
(:func:`name`) and literal-block markers (a paragraph ending in ``::``, or ``::`` alone), which
Markdown shows as they are; this turns them into inline code and a plain colon (or nothing) before
the docstrings are parsed."""

from __future__ import annotations

import re

import griffe

ROLE = re.compile(r":(?:func|class|meth|mod|attr|data|exc|obj):`~?([^`]+)`")
LITERAL_MARKER = re.compile(r"(\S)::$", re.M)
LONE_MARKER = re.compile(r"^[ \t]*::[ \t]*$", re.M)  # a paragraph of its own: reST drops it


def _plain(obj) -> None:
    if obj.docstring is not None:
        text = ROLE.sub(r"`\1`", obj.docstring.value)
        obj.docstring.value = LONE_MARKER.sub("", LITERAL_MARKER.sub(r"\1:", text))


class RestRoles(griffe.Extension):
    # Packages and modules get hooks of their own; every other object comes through on_object.
    def on_object(self, *, obj, **kwargs) -> None:
        _plain(obj)

    def on_package(self, *, pkg, **kwargs) -> None:
        _plain(pkg)

    def on_module(self, *, mod, **kwargs) -> None:
        _plain(mod)
