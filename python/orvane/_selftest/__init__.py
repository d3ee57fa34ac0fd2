"""Plug-in modules that guard the shared patterns; imported by the tests only."""
