"""Linked tables made from the shared data (the files are left as they are): islands <- penguins,
and boroughs <- zones <- trips from taxis.  Keys are integers 0 .. n-1 in the order of the sorted
names.  And small parent and child tables keyed by values of each kind, or holding columns of
every common dtype; and the model-file calls that the linked-table synthesizers refuse."""
import numpy as np
import pandas as pd

from dtype_table import all_missing_columns


def islands_and_penguins(load):
    penguins = load("penguins.csv")
    names = sorted(penguins["Island"].unique())
    islands = pd.DataFrame({"island_id": range(len(names)), "island": names})
    penguins.insert(penguins.columns.get_loc("Island"), "island_id", penguins["Island"].map(
        dict(zip(names, range(len(names))))))
    return islands, penguins.drop(columns="Island")


def boroughs_zones_trips(load):
    taxis = load("taxis.csv").dropna(subset=["pickup_zone"]).reset_index(drop=True)
    names = sorted(taxis["pickup_borough"].unique())
    boroughs = pd.DataFrame({"borough_id": range(len(names)), "borough": names})
    pairs = taxis[["pickup_zone", "pickup_borough"]].drop_duplicates().sort_values("pickup_zone")
    zones = pd.DataFrame({"zone_id": range(len(pairs)), "zone": pairs["pickup_zone"].to_numpy(),
                          "borough_id": pairs["pickup_borough"].map(dict(zip(names, range(len(names))))).to_numpy()})
    trips = taxis[["passengers", "distance", "fare", "tip", "color", "payment"]].copy()
    trips["zone_id"] = taxis["pickup_zone"].map(dict(zip(zones["zone"], zones["zone_id"])))
    return boroughs, zones, trips


# Primary keys of every kind; past as many rows as the metadata knows keys, a synthesizer must make
# keys of its own in the column's dtype.  Booleans name two rows at most.  Among them texts that
# look like the keys the synthesizers make of their own, floats up to infinity, and floats up to the
# largest finite one of their type or past where whole steps can tell them apart.
KEY_KINDS = {
    "integer": np.arange(100, 130),
    "int8": np.arange(-15, 15, dtype=np.int8),
    "float": np.arange(30) + 0.5,
    "float-up-to-infinity": np.append(np.arange(29) + 0.5, np.inf),
    "float-up-to-the-largest": np.append(np.arange(29) + 0.5, np.finfo(np.float64).max),
    "float32-up-to-the-largest": np.append(np.arange(29) + 0.5, np.finfo(np.float32).max).astype(np.float32),
    "huge-floats": 1e300 * np.arange(1.0, 31.0),
    "text": np.array([f"k{i}" for i in range(30)], dtype=object),
    "text-like-generated-keys": np.array([f"key_{i}" for i in range(30)], dtype=object),
    "string": pd.array([f"k{i}" for i in range(30)], dtype="string"),
    "category": pd.Categorical([f"k{i}" for i in range(30)]),
    "date-time": pd.date_range("2020-01-01", periods=30, freq="D"),
    # Dates that are no date-time column: their metadata is a date-time with a date format.
    "date-objects": np.array(list(pd.date_range("2020-01-01", periods=30, freq="D").date), dtype=object),
    "date-texts": np.array([f"2020-01-{d:02d}" for d in range(1, 31)], dtype=object),
    "date-strings": pd.array([f"2020-01-{d:02d}" for d in range(1, 31)], dtype="string"),
    "boolean": np.array([False, True]),
}


def keyed_tables(kind):
    """A parent table keyed by values of one kind, and three children of each parent (the child's
    key column of the parent's dtype)."""
    keys = KEY_KINDS[kind]
    rng = np.random.default_rng(0)
    parent = pd.DataFrame({"key": keys, "temp": rng.normal(size=len(keys))})
    child = pd.DataFrame({"key": parent["key"].repeat(3).reset_index(drop=True), "sales": np.arange(3.0 * len(keys))})
    return parent, child


def rows_past_the_known_keys(kind):
    return 2 if kind == "boolean" else 2 * len(KEY_KINDS[kind])


def of_one_kind(keys):
    """Whether the keys' values are all of one Python type (fresh keys of the kept keys' kind)."""
    return len({type(v) for v in keys.dropna().tolist()}) == 1


def keeps_dtype(generated, real):
    """Whether a generated key column has the real one's dtype; a categorical one may hold the
    generated keys as further categories after the real ones."""
    if isinstance(real.dtype, pd.CategoricalDtype):
        return (isinstance(generated.dtype, pd.CategoricalDtype) and generated.dtype.ordered == real.dtype.ordered
                and generated.cat.categories[:len(real.cat.categories)].equals(real.cat.categories))
    return generated.dtype == real.dtype


def typed_tables(parents=30):
    """A parent table and three children of each parent, each table with a column of every common
    dtype (few values each, so that the engine learns them), a text column of pandas' string
    dtype with more values than the square root of its rows (so that it is drawn on its own) and
    a column of each dtype missing in every row."""
    rng = np.random.default_rng(0)

    def columns(n):
        return {
            "int64": rng.integers(0, 5, n),
            "float64": rng.normal(size=n),
            "float32": rng.normal(size=n).astype(np.float32),
            "Int64": pd.array(np.where(rng.random(n) < 0.2, None, rng.integers(0, 5, n)), dtype="Int64"),
            "boolean": pd.array(rng.random(n) < 0.5, dtype="boolean"),
            "string": pd.array(rng.choice(["a", "b", "c"], n), dtype="string"),
            "category": pd.Categorical(rng.choice(["x", "y", "z"], n), categories=["z", "y", "x", "w"]),
            "datetime64": pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 5, n), unit="D"),
            "many_strings": pd.array([f"s{i}" for i in rng.integers(0, 4 * int(np.sqrt(n)), n)], dtype="string"),
            **all_missing_columns(n, prefix="missing_"),
        }

    keys = rng.permutation(parents) + 100
    parent = pd.DataFrame({"key": keys, **columns(parents)})
    child = pd.DataFrame({"key": np.repeat(keys, 3), **columns(3 * parents)})
    return parent, child


# The model-file operations that a linked-table synthesizer refuses, whatever it is given.
STORE_CALLS = {
    "export": lambda s, fp: s.export_model(fp),
    "export-with-every-argument": lambda s, fp: s.export_model(fp, "title", description="d", author="a"),
    "import": lambda s, fp: type(s).import_model(fp),
}


def not_stored(cls):
    """The start of the refusal's message: the class is not stored, each table's own synthesizer is."""
    return (rf"^A {cls.__name__} is not stored in model files(, so none can be imported)?: "
            r"each table's own synthesizer is\. ")
