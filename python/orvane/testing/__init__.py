"""Comparisons of original and synthetic data: plots and assessments."""
