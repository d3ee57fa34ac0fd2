"""Helpers shared across the package."""
from orvane.util.postcode import get_postcode_key_from_df
from orvane.util.subclasses import get_all_subclasses

__all__ = ["get_all_subclasses", "get_postcode_key_from_df"]
