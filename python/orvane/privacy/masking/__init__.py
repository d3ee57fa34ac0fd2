"""Column masks: transformers that keep, blank, bin, redact or cut down the values of one column."""
from orvane.privacy.masking.brevin import TimeExtractionMask
from orvane.privacy.masking.identity import IdentityMask
from orvane.privacy.masking.null import NanMask
from orvane.privacy.masking.redaction import RedactionMask
from orvane.privacy.masking.rounding import RoundingMask

__all__ = ["IdentityMask", "NanMask", "RedactionMask", "RoundingMask", "TimeExtractionMask"]
