"""The column transformers: each works on one column of a frame, in place."""
from orvane.transformer.child.binning import BinningTransformer
from orvane.transformer.child.categorical import CategoricalTransformer
from orvane.transformer.child.dtype import DTypeTransformer
from orvane.transformer.child.nan import NanTransformer
from orvane.transformer.child.quantile import QuantileTransformer
from orvane.transformer.child.tovric import StandardScaler

__all__ = ["BinningTransformer", "CategoricalTransformer", "DTypeTransformer", "NanTransformer",
           "QuantileTransformer", "StandardScaler"]
