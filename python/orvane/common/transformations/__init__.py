"""Network layers."""
from orvane.common.transformations.transformation import Transformation

__all__ = ["Transformation"]
