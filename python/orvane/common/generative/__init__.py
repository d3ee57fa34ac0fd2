"""The generative engines: their base, the tabular engine and its training stream, the deep
state-space engine of the sequence synthesizers with its identifier clustering, and the resampling
synthesizer for tests."""
import importlib

# Public names of the package and the plug-in module that defines each, imported on first use:
# the resampling synthesizer needs no tensor library.
_PUBLIC = {
    "Generative": "orvane.common.generative.generative",
    "TarskEngine": "orvane.common.generative.tarsk",
    "Dataset": "orvane.common.generative.tarsk",
    "Cluster": "orvane.common.generative.velmor",
    "DeepStateSpaceModel": "orvane.common.generative.velmor",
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
