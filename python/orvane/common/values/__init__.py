"""Learned values: the network-facing form of the columns of a frame."""
import importlib

# Public names of the package and the plug-in module that defines each, imported on first use:
# the value modules load this package themselves.
_PUBLIC = {
    "Value": "orvane.common.values.value",
    "ContinuousValue": "orvane.common.values.continuous",
    "DecomposedContinuousValue": "orvane.common.values.nuvrel",
    "CategoricalValue": "orvane.common.values.categorical",
    "SampledCategoricalValue": "orvane.common.values.categorical",
    "DataFrameValue": "orvane.common.values.frindle",
}

__all__ = sorted(_PUBLIC)


def __getattr__(name):
    module = _PUBLIC.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_PUBLIC))
