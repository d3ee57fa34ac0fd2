"""Column masks: transformers that keep, blank, shift, bin, redact, hash, pseudonymise or perturb
the values of one column, and the factory that builds a frame's masks from a configuration."""
from orvane.privacy.masking.acronym import AcronymMask
from orvane.privacy.masking.brevin import TimeExtractionMask
from orvane.privacy.masking.fandrel import MaskingFactory
from orvane.privacy.masking.glimber import FormatPreservingMask
from orvane.privacy.masking.hashing import HashingMask
from orvane.privacy.masking.identity import IdentityMask
from orvane.privacy.masking.mivven import DateShiftMask
from orvane.privacy.masking.null import NanMask
from orvane.privacy.masking.redaction import RedactionMask
from orvane.privacy.masking.rounding import RoundingMask
from orvane.privacy.masking.wembry import TypoMask
from orvane.privacy.masking.whitespace import WhitespaceMask

__all__ = [
    "AcronymMask",
    "DateShiftMask",
    "FormatPreservingMask",
    "HashingMask",
    "IdentityMask",
    "MaskingFactory",
    "NanMask",
    "RedactionMask",
    "RoundingMask",
    "TimeExtractionMask",
    "TypoMask",
    "WhitespaceMask",
]
