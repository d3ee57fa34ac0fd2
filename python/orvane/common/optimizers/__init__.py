"""Optimiser classes by name: the ordinary ones and their differentially private forms."""
from orvane.common.optimizers.optimizers import Optimizers

__all__ = ["Optimizers"]
