"""Learned values: the network-facing form of the columns of a frame."""
from orvane import _lazy_exports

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


__getattr__, __dir__ = _lazy_exports(globals(), _PUBLIC)
