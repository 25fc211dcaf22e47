"""The package's version: the one home that pyproject.toml reads for the distribution's metadata."""

__version__ = "0.1.0"
