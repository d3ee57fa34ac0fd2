"""Insight into how a frame occupies the tabular synthesizer's latent space."""
from orvane.insight.latent import (
    dataset_quality_by_chunk,
    dataset_quality_by_chunk_old,
    density,
    get_data_quality,
    get_latent_space,
    latent_dimension_usage,
    latent_kl_difference,
    total_latent_space_usage,
)

__all__ = ["dataset_quality_by_chunk", "dataset_quality_by_chunk_old", "density", "get_data_quality",
           "get_latent_space", "latent_dimension_usage", "latent_kl_difference", "total_latent_space_usage"]
