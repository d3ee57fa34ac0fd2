"""The installation check: a whole synthesis on the embedded example data."""
from pruvet.pruvet import smoke_synthesis

__all__ = ["smoke_synthesis"]
