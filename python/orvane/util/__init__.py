"""Helpers shared across the package."""
from orvane.util.subclasses import get_all_subclasses

__all__ = ["get_all_subclasses"]
