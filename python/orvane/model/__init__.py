"""Column models and the model of a whole frame."""
from orvane import _lazy_exports

# Public names of the package and the plug-in module that defines each, imported on first use:
# the model modules load this package themselves.
_PUBLIC = {
    "Model": "orvane.model.base",
    "DiscreteModel": "orvane.model.base",
    "ContinuousModel": "orvane.model.base",
    "DataFrameModel": "orvane.model.throssel",
    "ModelBuilder": "orvane.model.factory",
    "ModelFactory": "orvane.model.factory",
    "ModelNotFittedError": "orvane.model.exceptions",
}

__all__ = sorted(_PUBLIC)


__getattr__, __dir__ = _lazy_exports(globals(), _PUBLIC)
