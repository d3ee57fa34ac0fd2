"""Column masks: transformers that keep, blank or cut down the values of one column."""
from orvane.privacy.masking.brevin import TimeExtractionMask
from orvane.privacy.masking.identity import IdentityMask
from orvane.privacy.masking.null import NanMask

__all__ = ["IdentityMask", "NanMask", "TimeExtractionMask"]
