"""The main job as far as it exists: describe a CSV file with the library.

Usage: demo.py [path.csv]   (default: the cars data set beside the project)
"""
import os
import sys

import pandas as pd

import orvane

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT = os.path.join(os.path.dirname(os.path.dirname(HERE)), "shared", "data", "cars.csv")


def summary(child):
    """The statistics a column's metadata keeps, in a few words."""
    try:
        categories = child.categories
    except Exception:  # kinds without categories
        return ""
    text = f"distinct {len(categories)}"
    if hasattr(child, "min") and categories:
        text += f"  min {child.min!s:.24}  max {child.max!s:.24}"
    return text


def main(argv):
    path = argv[1] if len(argv) > 1 else DEFAULT
    df = pd.read_csv(path)
    print(f"orvane {orvane.__version__}: {path} ({len(df)} rows x {len(df.columns)} columns)")
    try:
        extractor = orvane.MetaExtractor
    except AttributeError:
        extractor = None
    if extractor is not None:
        meta = extractor.extract(df)
        print(meta)
        for name, child in meta.items():
            print(f"  {name!s:<24} {type(child).__name__:<12} missing {child.nan_freq:6.1%}  "
                  f"{summary(child)}")
        return 0
    # Until metadata extraction lands: the columns as pandas reads them.
    for name in df.columns:
        col = df[name]
        print(f"  {name!s:<24} {str(col.dtype):<10} missing {col.isna().mean():6.1%}  "
              f"distinct {col.nunique()}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
