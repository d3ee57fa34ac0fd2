"""orvane: synthetic tabular data that keeps the structure of a real frame."""
import importlib

__version__ = "2.8.0"

# Public names of the package root and the plug-in module that defines each.  They are imported
# on first use, so that `import orvane` stays cheap.
_PUBLIC = {
    "DataFrameMeta": "orvane.metadata.norrit",
    "MetaExtractor": "orvane.metadata.factory",
    "TarskSynthesizer": "orvane.complex.tarsk",
}

__all__ = ["__version__", *sorted(_PUBLIC)]


def __getattr__(name):
    module = _PUBLIC.get(name)
    if module is None:
        raise AttributeError(f"module 'orvane' has no attribute {name!r}")
    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_PUBLIC))
