"""The column transformers: each works on one column of a frame, in place."""
from orvane.transformer.child.binning import BinningTransformer
from orvane.transformer.child.categorical import CategoricalTransformer
from orvane.transformer.child.date import (
    BusDateToNumericTransformer,
    DateCategoricalTransformer,
    DateToNumericTransformer,
    DateTransformer,
)
from orvane.transformer.child.dtype import DTypeTransformer
from orvane.transformer.child.gender import GenderTransformer
from orvane.transformer.child.kettrin import DropColumnTransformer, DropConstantColumnTransformer
from orvane.transformer.child.nan import InfinityTransformer, NanTransformer
from orvane.transformer.child.postcode import PostcodeTransformer
from orvane.transformer.child.quantile import QuantileTransformer
from orvane.transformer.child.tovric import StandardScaler

__all__ = ["BinningTransformer", "BusDateToNumericTransformer", "CategoricalTransformer",
           "DTypeTransformer", "DateCategoricalTransformer", "DateToNumericTransformer",
           "DateTransformer", "DropColumnTransformer", "DropConstantColumnTransformer",
           "GenderTransformer", "InfinityTransformer", "NanTransformer", "PostcodeTransformer", "QuantileTransformer",
           "StandardScaler"]
