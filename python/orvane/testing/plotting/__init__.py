"""Plots that compare original with synthetic data, in the library's one plotting style."""
from orvane import _lazy_exports

# Public names of the package and the plug-in module that defines each, imported on first use:
# importing the style alone must not load the plots.
_PUBLIC = {
    "COLOR_ORIG": "orvane.testing.plotting.style",
    "COLOR_SYNTH": "orvane.testing.plotting.style",
    "set_plotting_style": "orvane.testing.plotting.style",
}

__all__ = sorted(_PUBLIC)


__getattr__, __dir__ = _lazy_exports(globals(), _PUBLIC)
