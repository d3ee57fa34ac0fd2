"""Comparisons of original and synthetic data: plots and assessments."""
from orvane import _lazy_exports

# Public names of the package and the plug-in module that defines each, imported on first use.
_PUBLIC = {
    "Assessor": "orvane.testing.assessor",
    "KelmricAssessor": "orvane.testing.kelm_ric",
}

__all__ = sorted(_PUBLIC)


__getattr__, __dir__ = _lazy_exports(globals(), _PUBLIC)
