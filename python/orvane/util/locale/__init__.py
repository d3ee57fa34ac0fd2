"""Locale data and lookups: country tables, locales of countries and fake-data providers."""
