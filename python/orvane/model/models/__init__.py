"""The column models: histograms, empirical distributions, enumerations and formatted strings."""
import importlib

# Public names of the package and the plug-in module that defines each, imported on first use.
_PUBLIC = {
    "Histogram": "orvane.model.models.histogram",
    "AddressModel": "orvane.model.models.address",
    "PostcodeModel": "orvane.model.models.address",
    "BankModel": "orvane.model.models.bank",
    "QuantileModel": "orvane.model.models.quantile",
    "Enumeration": "orvane.model.models.enumeration",
    "FormattedStringModel": "orvane.model.models.string",
    "SequentialFormattedString": "orvane.model.models.string",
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
