"""Column masks: transformers that keep, blank, shift, bin, redact or cut down the values of one column."""
from orvane.privacy.masking.brevin import TimeExtractionMask
from orvane.privacy.masking.identity import IdentityMask
from orvane.privacy.masking.mivven import DateShiftMask
from orvane.privacy.masking.null import NanMask
from orvane.privacy.masking.redaction import RedactionMask
from orvane.privacy.masking.rounding import RoundingMask

__all__ = ["DateShiftMask", "IdentityMask", "NanMask", "RedactionMask", "RoundingMask", "TimeExtractionMask"]
