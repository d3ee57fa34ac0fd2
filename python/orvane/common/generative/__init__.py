"""The generative engines: their base and the resampling synthesizer for tests."""
