"""The metadata tree node and the chain of column-metadata kinds."""
from orvane.metadata.base.meta import Meta
from orvane.metadata.base.dovrel import Affine, Nominal, Ordinal, Ring, Scale, ValueMeta

__all__ = ["Affine", "Meta", "Nominal", "Ordinal", "Ring", "Scale", "ValueMeta"]
