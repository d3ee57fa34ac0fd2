"""Privacy tools: column masks, the linkage-attack assessment and the sanitizer of synthetic frames."""
from orvane import _lazy_exports

# Public names of the package and the plug-in module that defines each, imported on first use: the
# sanitizer loads the tabular synthesizer, which the masks and the linkage attack do not need.
_PUBLIC = {
    "LinkageAttack": "orvane.privacy.pellow.pellow",
    "MaskingFactory": "orvane.privacy.masking.fandrel",
    "Sanitizer": "orvane.privacy.sanitizer",
}

__all__ = sorted(_PUBLIC)


__getattr__, __dir__ = _lazy_exports(globals(), _PUBLIC)
