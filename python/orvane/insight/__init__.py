"""Insight into how a frame occupies the tabular synthesizer's latent space, and the preprocessing
that turns frames into a classifier's numbers."""
from orvane import _lazy_exports

# Public names of the package and the plug-in module that defines each, imported on first use:
# the preprocessor must not load the synthesizer that the latent insight drives.
_PUBLIC = {
    "ModellingPreprocessor": "orvane.insight.modelling",
    **{name: "orvane.insight.latent" for name in (
        "dataset_quality_by_chunk", "dataset_quality_by_chunk_old", "density", "get_data_quality",
        "get_latent_space", "latent_dimension_usage", "latent_kl_difference", "total_latent_space_usage")},
}

__all__ = sorted(_PUBLIC)


__getattr__, __dir__ = _lazy_exports(globals(), _PUBLIC)
