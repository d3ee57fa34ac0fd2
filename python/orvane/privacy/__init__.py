"""Privacy tools: column masks and the linkage-attack assessment."""
