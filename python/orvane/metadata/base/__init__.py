"""The metadata tree node and the chain of column-metadata kinds."""
from orvane.metadata.base.meta import Meta

__all__ = ["Meta"]
