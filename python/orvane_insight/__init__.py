"""Metrics that compare original and synthetic columns, and the check that tells them a column's kind."""
from orvane_insight.check import Check
from orvane_insight.metrics import EarthMoversDistanceBinned, KolmogorovSmirnovDistanceTest

__all__ = ["Check", "EarthMoversDistanceBinned", "KolmogorovSmirnovDistanceTest"]
