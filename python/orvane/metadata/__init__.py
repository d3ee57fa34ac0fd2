"""The metadata of frames and columns: the metadata tree, the column kinds and their exceptions."""
