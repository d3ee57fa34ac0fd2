"""The two-table synthesizer: construction checks and text form, the relation frames and their key
checks, and learning and synthesis of islands <- penguins and of the pairs of boroughs <- zones <-
trips with referential integrity and the children-per-parent distribution."""
import io

import numpy as np
import pandas as pd
import pytest
import torch
from scipy import stats

from linked_tables import (KEY_KINDS, STORE_CALLS, boroughs_zones_trips, islands_and_penguins, keeps_dtype,
                           keyed_tables, not_stored, of_one_kind, rows_past_the_known_keys, typed_tables)
from orvane.complex import pluthen
from orvane.complex.pluthen import TwoTableSynthesizer
from orvane.complex.tarsk import TarskSynthesizer
from orvane.config import TarskConfig
from orvane.metadata.factory import MetaExtractor
from orvane.transformer.exceptions import TransformerNotFitError

ITERATIONS = 300


def small_synthesizers(s):
    """The synthesizers of `s` rebuilt on a small network, so that training in tests is quick."""
    config = TarskConfig(batch_size=64, capacity=32, latent_size=8, num_layers=1)
    s._synthesizers = [TarskSynthesizer(t.df_meta, config=config) for t in s._synthesizers]
    return s


@pytest.fixture
def customers():
    parent = pd.DataFrame({"name": ["a", "b", "c", "d"], "customer_id": [17, 3, 5, 8]})
    child = pd.DataFrame({"amount": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], "transaction_id": [0, 1, 2, 3, 4, 5],
                          "customer_id": [17, 17, 17, 5, np.nan, 99]}, index=[10, 11, 12, 13, 14, 15])
    return parent, child


def synthesizer_of(frames, keys=("customer_id", "transaction_id"), relation=None):
    return TwoTableSynthesizer(tuple(MetaExtractor.extract(f) for f in frames), keys, relation)


# --- construction ------------------------------------------------------------------------------------

def test_construction_keeps_what_it_was_given(customers):
    metas = tuple(MetaExtractor.extract(f) for f in customers)
    s = TwoTableSynthesizer(metas, ("customer_id", "transaction_id"))
    assert s.df_metas is metas and s.relation == {"customer_id": "customer_id"}
    assert [type(t) for t in s._synthesizers] == [TarskSynthesizer] * 2
    assert repr(s) == (f"TwoTableSynthesizer(df_metas=({metas[0]!r}, {metas[1]!r}), keys=('customer_id', "
                       f"'transaction_id'), relation={{'customer_id': 'customer_id'}})")
    assert TwoTableSynthesizer.fit is TwoTableSynthesizer.learn
    assert TwoTableSynthesizer.sample is TwoTableSynthesizer.synthesize


@pytest.mark.parametrize("keys, relation, message", [
    (("nope", None), None, "nope is not a valid column name."),  # the relation's parent side first
    (("customer_id", "nope"), None, "nope is not a valid column name."),
    (("customer_id", None), {"customer_id": "buyer"}, "buyer is not a valid column name."),
    (("customer_id", None), {}, "relation must map"),
    (("customer_id", None), {"customer_id": "customer_id", "name": "amount"}, "relation must map"),
    (("customer_id",), None, "keys must hold two items"),
])
def test_columns_and_relation_are_checked(customers, keys, relation, message):
    with pytest.raises(ValueError, match=f"^{message}"):
        synthesizer_of(customers, keys, relation)


def test_a_child_without_primary_key(customers):
    s = synthesizer_of(customers, ("customer_id", None))
    assert s.keys == ("customer_id", None)


@pytest.mark.parametrize("make, argument", [
    (lambda m: TwoTableSynthesizer(list(m), ("customer_id", None)), "df_metas"),
    (lambda m: TwoTableSynthesizer(m, ["customer_id", None]), "keys"),
    (lambda m: TwoTableSynthesizer(m, ("customer_id", None), [("customer_id", "customer_id")]), "relation"),
])
def test_arguments_of_the_wrong_type(customers, make, argument):
    metas = tuple(MetaExtractor.extract(f) for f in customers)
    with pytest.raises(TypeError, match=rf"^Argument '{argument}' has incorrect type"):
        make(metas)


# --- relation frames ---------------------------------------------------------------------------------

def test_relation_frames_count_children_per_parent(customers):
    parent, child = customers
    before = (parent.copy(), child.copy())
    top, rest = synthesizer_of(customers)._build_relation(customers)
    assert list(top) == ["customer_id", "name", "fk_count"] and top.index.tolist() == [0, 1, 2, 3]
    assert top["fk_count"].tolist() == [3, 0, 1, 0] and top["fk_count"].dtype == np.int64
    assert list(rest) == ["amount", "transaction_id"] and rest.index.tolist() == child.index.tolist()
    pd.testing.assert_frame_equal(parent, before[0])
    pd.testing.assert_frame_equal(child, before[1])


@pytest.mark.parametrize("change, error, message", [
    (lambda p, c: (p.assign(customer_id=[17, 17, 5, 8]), c), ValueError,
     r"^The parent key column 'customer_id' holds repeated values \(among them 17\)"),
    (lambda p, c: (p, c.assign(customer_id=["17", "17", "5", "x", None, "y"])), ValueError,
     r"^The foreign key column 'customer_id' holds text values, which never equal the number keys"),
    (lambda p, c: (p.iloc[:2].assign(customer_id=[True, False]), c.assign(customer_id=[1, 1, 1, 0, np.nan, 0])),
     ValueError, r"^The foreign key column 'customer_id' holds number values, which never equal the boolean keys"),
    (lambda p, c: (p, c.assign(customer_id=[True, True, True, False, None, False])), ValueError,
     r"^The foreign key column 'customer_id' holds boolean values, which never equal the number keys"),
    (lambda p, c: (p.assign(customer_id=pd.date_range("2020-01-01", periods=4, tz="UTC")),
                   c.assign(customer_id=pd.to_datetime(["2020-01-01"] * 3 + ["2020-01-03", None, "2021-01-01"]))),
     ValueError, r"^The foreign key column 'customer_id' holds date-time values, which never equal the "
                 r"time-zone-aware date-time keys of the parent key column 'customer_id'\.$"),
    (lambda p, c: (p.assign(customer_id=pd.date_range("2020-01-01", periods=4)),
                   c.assign(customer_id=pd.to_datetime(["2020-01-01"] * 3 + ["2020-01-03", None, "2021-01-01"],
                                                       utc=True).astype(object))),
     ValueError, r"^The foreign key column 'customer_id' holds time-zone-aware date-time values, which never equal "
                 r"the date-time keys"),
    (lambda p, c: (p.assign(fk_count=1), c), ValueError, "fk_count"),
    (lambda p, c: (p, c.drop(columns="customer_id")), KeyError, "customer_id"),
], ids=["repeated-parent-keys", "texts-against-numbers", "booleans-against-numbers", "numbers-against-booleans",
        "naive-against-zoned-date-times", "zoned-date-times-as-objects-against-naive", "own-fk_count", "no-foreign-key"])
def test_relation_frames_refuse_keys_that_cannot_link(customers, change, error, message):
    with pytest.raises(error, match=message):
        synthesizer_of(customers)._build_relation(change(*customers))


def test_an_integer_key_matches_its_float_form(customers):
    parent, child = customers
    top, _ = synthesizer_of(customers)._build_relation((parent, child.astype({"customer_id": float})))
    assert top["fk_count"].tolist() == [3, 0, 1, 0]


@pytest.mark.parametrize("call, error", [
    (lambda s, f: s._build_relation(list(f)), TypeError),
    (lambda s, f: s._build_relation(f + f), ValueError),
    (lambda s, f: pluthen._get_foreign_key_count(f[1], 3), TypeError),
    (lambda s, f: pluthen._join_foreign_key_count(f[0], None, pd.Series(dtype=int, name="fk_count")), TypeError),
])
def test_relation_arguments(customers, call, error):
    with pytest.raises(error):
        call(synthesizer_of(customers), customers)


# --- learning and synthesis ---------------------------------------------------------------------------

@pytest.fixture(scope="module")
def learned():
    """Training runs on one thread: on a shared machine the thread pool's waits cost more than the
    small networks' work."""
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield {}
    torch.set_num_threads(threads)


def pair(shared_frame, learned, name):
    """A learned two-table synthesizer of one pair of linked tables, once per module."""
    if name not in learned:
        if name == "islands":
            parent, child = islands_and_penguins(shared_frame)
            keys = ("island_id", None)
        else:
            boroughs, zones, trips = boroughs_zones_trips(shared_frame)
            # The zones' names as their key: drawn again by a histogram, which repeats names.
            parent, child, keys = ((boroughs, zones, ("borough_id", "zone")) if name == "boroughs"
                                   else (zones, trips, ("zone_id", None)))
        np.random.seed(0)
        torch.manual_seed(0)
        s = small_synthesizers(synthesizer_of((parent, child), keys))
        s.learn((parent, child), num_iterations=ITERATIONS, verbose=0)
        learned[name] = (s, parent, child)
    return learned[name]


def counts_per_parent(child, fk, keys):
    return child[fk].value_counts().reindex(keys, fill_value=0).to_numpy()


@pytest.mark.parametrize("name, rows, bound", [
    # Bounds measured on six seeds at 300 steps, three syntheses each (1 - KS of the children per
    # parent, coarse for three and four parents): islands 0.33-0.67, boroughs 0.25-0.75, zones
    # 0.79-0.94.
    ("islands", 3, 0.3),
    ("boroughs", 4, 0.2),
    ("zones", 194, 0.75),
])
def test_children_link_to_generated_parents_as_often_as_in_the_original(shared_frame, learned, name, rows, bound):
    s, parent, child = pair(shared_frame, learned, name)
    pk, child_key = s.keys
    fk = s.relation[pk]
    np.random.seed(1)
    top, rest = s.synthesize(rows)
    assert "fk_count" not in top and list(top) == [pk] + [c for c in parent if c != pk]
    assert top[pk].is_unique and top[pk].notna().all()
    assert list(rest) == [c for c in child if c != fk] + [fk] and rest.index.tolist() == list(range(len(rest)))
    assert rest[fk].isin(top[pk]).all()
    if child_key is not None:
        assert rest[child_key].is_unique and rest[child_key].notna().all()
    original = counts_per_parent(child, fk, parent[pk])
    synthetic = counts_per_parent(rest, fk, top[pk])
    assert 1 - stats.ks_2samp(original, synthetic).statistic >= bound
    assert synthetic.max() <= original.max()


def test_generated_counts_are_coerced_to_rows(shared_frame, learned, monkeypatch):
    s, parent, child = pair(shared_frame, learned, "islands")
    top_synth = s._synthesizers[0]
    made = top_synth.synthesize(4).assign(fk_count=[np.nan, 2.6, -3.0, 1e9])
    monkeypatch.setattr(top_synth, "synthesize", lambda *a, **k: made.copy())
    top, rest = s.synthesize(4)
    keys = top["island_id"].tolist()
    assert rest["island_id"].tolist() == [keys[1]] * 3 + [keys[3]] * int(child["island_id"].value_counts().max())
    monkeypatch.setattr(top_synth, "synthesize", lambda *a, **k: made.assign(fk_count=[0.0, -1.0, np.nan, 0.4]))
    top, rest = s.synthesize(4)
    assert len(rest) == 0 and list(rest) == [c for c in child if c != "island_id"] + ["island_id"]


def test_child_keys_drawn_again_are_unique_whatever_produce_nans(shared_frame, learned):
    s, parent, child = pair(shared_frame, learned, "boroughs")
    for produce_nans in (True, False):
        top, rest = s.synthesize(4, produce_nans=produce_nans)
        assert rest["zone"].is_unique and rest["zone"].notna().all() and len(rest) > 20
        assert rest["borough_id"].isin(top["borough_id"]).all()


def test_parent_and_child_tables_keep_the_dtypes_of_their_frames(learned):
    parent, child = typed_tables()
    np.random.seed(0)
    torch.manual_seed(0)
    s = small_synthesizers(synthesizer_of((parent, child), ("key", None)))
    s.learn((parent, child), num_iterations=5, verbose=0)
    top, rest = s.synthesize(30)
    assert len(rest) > 0
    for name, made, frame in (("parent", top, parent), ("child", rest, child)):
        assert made.dtypes.to_dict() == frame.dtypes.to_dict(), name
        assert made["category"].cat.categories.tolist() == frame["category"].cat.categories.tolist()


@pytest.mark.parametrize("call", STORE_CALLS.values(), ids=STORE_CALLS.keys())
def test_a_two_table_synthesizer_is_not_stored_in_model_files(customers, call):
    s = synthesizer_of(customers)
    with pytest.raises(NotImplementedError, match=not_stored(TwoTableSynthesizer)):
        call(s, io.BytesIO())


def test_arguments_of_learning_and_synthesis(customers):
    s = synthesizer_of(customers)
    for call, argument in ((lambda: s.learn(list(customers)), "df_train"),
                           (lambda: s.learn(customers, num_iterations=1.0), "num_iterations"),
                           (lambda: s.learn(customers, verbose=True), "verbose"),
                           (lambda: s.synthesize(np.int64(3)), "num_rows")):
        with pytest.raises(TypeError, match=rf"^Argument '{argument}' has incorrect type"):
            call()
    with pytest.raises((KeyError, TransformerNotFitError)):  # nothing was learned yet
        s.synthesize(3)


def test_callbacks_that_are_no_list_are_refused_before_any_engine_is_rebuilt(customers, monkeypatch):
    s = synthesizer_of(customers)
    rebuilt = []
    for t in s._synthesizers:
        monkeypatch.setattr(t, "_init_engine", lambda *a, **k: rebuilt.append(a))
    with pytest.raises(ValueError) as e:
        s.learn(customers, num_iterations=50, callbacks=(), verbose=0)
    assert str(e.value) == "'callbacks' parameter must be a list of callbacks or None but 'tuple' was given."
    assert rebuilt == []


# --- generated keys of every kind ---------------------------------------------------------------------

def keyed_pair(learned, kind):
    """A two-table synthesizer learned on the tables keyed by `kind`, once per module."""
    if kind not in learned:
        parent, child = keyed_tables(kind)
        np.random.seed(0)
        torch.manual_seed(0)
        s = small_synthesizers(synthesizer_of((parent, child), ("key", None)))
        s.learn((parent, child), num_iterations=50, verbose=0)
        learned[kind] = (s, parent)
    return learned[kind]


@pytest.mark.parametrize("kind", KEY_KINDS)
def test_generated_parent_keys_are_unique_complete_and_keep_their_dtype(learned, kind):
    s, parent = keyed_pair(learned, kind)
    np.random.seed(1)
    top, rest = s.synthesize(rows_past_the_known_keys(kind))
    assert top["key"].is_unique and top["key"].notna().all() and keeps_dtype(top["key"], parent["key"])
    assert of_one_kind(top["key"])
    assert len(rest) > 0 and rest["key"].isin(top["key"]).all() and keeps_dtype(rest["key"], parent["key"])


@pytest.mark.parametrize("zone, freq, end", [
    ("Europe/Paris", "D", "2020-03-30"),
    ("America/New_York", "D", "2020-03-30"),
    (None, "D", "2020-03-30"),
    # the keys after the last one run into the hour that the start of summer time skips
    ("Europe/Paris", "H", "2020-03-29 01:00"),
], ids=["paris-days", "new-york-days", "naive-days", "paris-hours-before-the-skipped-hour"])
def test_zoned_parent_keys_are_made_on_the_local_grid_of_their_zone(zone, freq, end):
    """The keys made for repeated rows are first the known keys not drawn, then the local days
    (hours) after the last one, across the changes of summer time."""
    parent = pd.DataFrame({"key": pd.date_range(end=end, periods=30, freq=freq, tz=zone),
                           "temp": np.random.default_rng(0).normal(size=30)})
    child = pd.DataFrame({"key": parent["key"].repeat(3).reset_index(drop=True), "sales": np.arange(90.0)})
    np.random.seed(0)
    torch.manual_seed(0)
    s = small_synthesizers(synthesizer_of((parent, child), ("key", None)))
    s.learn((parent, child), num_iterations=30, verbose=0)
    np.random.seed(1)
    top, rest = s.synthesize(60)
    keys = top["key"]
    assert keys.is_unique and keys.dtype == parent["key"].dtype and rest["key"].isin(keys).all()
    assert set(parent["key"]) <= set(keys)
    off_grid = (keys.dt.minute != 0) | (keys.dt.second != 0) | (keys.dt.nanosecond != 0)
    if freq == "D":
        off_grid |= keys.dt.hour != 0
    assert not off_grid.any(), keys[off_grid].tolist()[:3]


@pytest.mark.parametrize("kind, most, message", [
    ("boolean", 2, r"^The key column 'key' holds booleans, which name at most two rows, but 3 rows were generated\.$"),
    ("int8", 256, r"^The key column 'key' holds int8 values, which name at most 256 rows, but 257 rows were generated\.$"),
], ids=["boolean", "int8"])
def test_keys_of_a_small_dtype_name_as_many_parents_as_it_holds(learned, kind, most, message):
    s, parent = keyed_pair(learned, kind)
    top, rest = s.synthesize(most)
    assert top["key"].is_unique and top["key"].dtype == parent["key"].dtype
    with pytest.raises(ValueError, match=message):
        s.synthesize(most + 1)


@pytest.mark.parametrize("ids", [np.arange(90, dtype=np.int8), pd.array([f"s{i}" for i in range(90)], dtype="string")],
                         ids=["int8", "string"])
def test_child_keys_drawn_again_keep_their_dtype(ids):
    parent, child = keyed_tables("integer")
    child["sale_id"] = ids
    np.random.seed(0)
    torch.manual_seed(0)
    s = small_synthesizers(synthesizer_of((parent, child), ("key", "sale_id")))
    s.learn((parent, child), num_iterations=20, verbose=0)
    _, rest = s.synthesize(60)
    assert rest["sale_id"].is_unique and rest["sale_id"].notna().all() and rest["sale_id"].dtype == child["sale_id"].dtype
