"""orvane: synthetic tabular data that keeps the structure of a real frame."""
import importlib

__version__ = "2.8.0"

# Public names of the package root and the plug-in module that defines each.  They are imported
# on first use, so that `import orvane` stays cheap.
_PUBLIC = {
    "AcronymMask": "orvane.privacy.masking.acronym",
    "ConditionalSampler": "orvane.complex.conditional",
    "DataFrameMeta": "orvane.metadata.norrit",
    "DataImputer": "orvane.complex.ostrel",
    "DateShiftMask": "orvane.privacy.masking.mivven",
    "ForeignKey": "orvane.complex.drumel",
    "FormatPreservingMask": "orvane.privacy.masking.glimber",
    "HashingMask": "orvane.privacy.masking.hashing",
    "IdentityMask": "orvane.privacy.masking.identity",
    "KelmricDifferenceTransformer": "orvane.transformer.kelmric",
    "LinkageAttack": "orvane.privacy.pellow.pellow",
    "MaskingFactory": "orvane.privacy.masking.fandrel",
    "MetaExtractor": "orvane.metadata.factory",
    "MultiTableSynthesizer": "orvane.complex.drumel",
    "NanMask": "orvane.privacy.masking.null",
    "RedactionMask": "orvane.privacy.masking.redaction",
    "RoundingMask": "orvane.privacy.masking.rounding",
    "Sanitizer": "orvane.privacy.sanitizer",
    "SDKCheck": "orvane.common.check",
    "TarskSynthesizer": "orvane.complex.tarsk",
    "TimeExtractionMask": "orvane.privacy.masking.brevin",
    "TwoTableSynthesizer": "orvane.complex.pluthen",
    "TypoMask": "orvane.privacy.masking.wembry",
    "WhitespaceMask": "orvane.privacy.masking.whitespace",
}

__all__ = ["__version__", *sorted(_PUBLIC)]


def _lazy_exports(namespace, public):
    """The module-level `__getattr__` and `__dir__` of a package whose public names `public` maps
    to the plug-in modules defining them: each is imported on first use and kept in `namespace`,
    the package's globals."""
    package = namespace["__name__"]

    def __getattr__(name):
        module = public.get(name)
        if module is None:
            raise AttributeError(f"module {package!r} has no attribute {name!r}")
        value = getattr(importlib.import_module(module), name)
        namespace[name] = value
        return value

    def __dir__():
        return sorted(set(namespace) | set(public))

    return __getattr__, __dir__


__getattr__, __dir__ = _lazy_exports(globals(), _PUBLIC)
