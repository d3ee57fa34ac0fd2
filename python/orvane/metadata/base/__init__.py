"""The metadata tree node and the chain of column-metadata kinds."""
