"""Rules over the columns of a frame: the associations of categorical columns."""
from orvane.metadata.rules.association import Association

__all__ = ["Association"]
