"""Privacy tools: column masks, the linkage-attack assessment and the sanitizer of synthetic frames."""
