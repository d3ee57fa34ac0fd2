"""Distances between original and synthetic columns, and the scores of classifiers."""
from orvane_insight.metrics.distances import EarthMoversDistanceBinned, KolmogorovSmirnovDistanceTest

__all__ = ["EarthMoversDistanceBinned", "KolmogorovSmirnovDistanceTest"]
