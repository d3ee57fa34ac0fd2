"""The synthesizers of whole tables."""
