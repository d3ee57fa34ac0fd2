"""Transformers: reversible operations that turn a frame into the numbers a network learns."""
from orvane.transformer.base import BagOfTransformers, ColumnOutput, SequentialTransformer, Transformer
from orvane.transformer.exceptions import (
    FittingError,
    NonInvertibleTransformError,
    TransformerNotFitError,
)
from orvane.transformer.lomber import DataFrameTransformer
from orvane.transformer.factory import TransformerFactory
from orvane.transformer.kelmric import KelmricDifferenceTransformer

__all__ = ["BagOfTransformers", "ColumnOutput", "DataFrameTransformer", "FittingError",
           "KelmricDifferenceTransformer", "NonInvertibleTransformError", "SequentialTransformer", "Transformer",
           "TransformerFactory", "TransformerNotFitError"]
