"""The column models: histograms, empirical distributions, enumerations, formatted strings and
the models of annotations."""
from orvane import _lazy_exports

# Public names of the package and the plug-in module that defines each, imported on first use.
_PUBLIC = {
    "Histogram": "orvane.model.models.histogram",
    "AddressModel": "orvane.model.models.address",
    "PostcodeModel": "orvane.model.models.address",
    "BankModel": "orvane.model.models.bank",
    "CompanyModel": "orvane.model.models.company",
    "QuantileModel": "orvane.model.models.quantile",
    "Enumeration": "orvane.model.models.enumeration",
    "FormattedStringModel": "orvane.model.models.string",
    "SequentialFormattedString": "orvane.model.models.string",
}

__all__ = sorted(_PUBLIC)


__getattr__, __dir__ = _lazy_exports(globals(), _PUBLIC)
