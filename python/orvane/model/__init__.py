"""Column models and the model of a whole frame."""
import importlib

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


def __getattr__(name):
    module = _PUBLIC.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_PUBLIC))
