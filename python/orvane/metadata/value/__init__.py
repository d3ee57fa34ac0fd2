"""The column metadata of particular kinds of value: date-times and time deltas."""
from orvane.metadata.value.datetime import DATE_FORMATS, MISSING_VALUE_FORMATS, get_date_format

__all__ = ["DATE_FORMATS", "MISSING_VALUE_FORMATS", "get_date_format"]
