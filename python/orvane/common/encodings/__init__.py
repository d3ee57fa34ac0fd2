"""Latent encodings: the latent code of the engines, its divergence and its warm-up weight."""
