"""Multi-table synthesis: the metadata services it relies on, foreign keys and their clusters, the
dependency rounds, and learning and synthesis of islands <- penguins and of the chain
boroughs <- zones <- trips with referential integrity."""
import io
import warnings

import numpy as np
import pandas as pd
import pytest
import torch
from scipy import stats

from linked_tables import (KEY_KINDS, STORE_CALLS, boroughs_zones_trips, islands_and_penguins, keeps_dtype,
                           keyed_tables, not_stored, of_one_kind, rows_past_the_known_keys, typed_tables)
from orvane.complex.drumel import ForeignKey, MultiTableSynthesizer
from orvane.complex.tarsk import TarskSynthesizer
from orvane.config import PersonLabels, TarskConfig
from orvane.metadata.exceptions import MetaNotExtractedError
from orvane.metadata.factory import MetaExtractor
from orvane.metadata.value.annotation import Person
from orvane.metadata.value.categorical import String
from orvane.metadata.value.continuous import Integer
from orvane.model.models.histogram import Histogram

ITERATIONS = 300


def small_config():
    return TarskConfig(batch_size=64, capacity=32, latent_size=8, num_layers=1)


def meta_of(**columns):
    return MetaExtractor.extract(pd.DataFrame(columns))


# --- the metadata services -------------------------------------------------------------------------

def test_frame_metadata_carries_table_names_and_links_without_storing_them():
    df = pd.DataFrame({"first": ["A", "B"], "last": ["C", "D"], "n": [1, 2]})
    person = Person("person", labels=PersonLabels(firstname="first", lastname="last"))
    meta = MetaExtractor.extract(df, annotations=[person])
    stored = meta.to_dict()
    for child in meta.children:
        child.df_name = "people"
    meta.primary_keys, meta.foreign_keys = ["pk"], ["fk"]
    assert meta.to_dict() == stored
    copy = meta.copy()
    assert not hasattr(copy, "primary_keys") and copy["n"] is meta["n"] and copy["n"].df_name == "people"
    assert "person" in meta and "first" not in meta and "nope" not in meta
    with pytest.raises(TypeError):
        1 in meta
    replaced = Integer("other")
    copy["n"] = replaced
    assert copy["n"] is replaced and list(copy) == list(meta) == ["n", "person"] and meta["n"] is not replaced
    assert repr(meta) == "DataFrameMeta(name='df', num_columns=3, num_rows=2, annotations=['person'])"


# --- ForeignKey ------------------------------------------------------------------------------------

@pytest.fixture
def keys():
    parent = meta_of(id=np.arange(12))
    child = meta_of(id=np.arange(12).repeat(2))
    return parent["id"], child["id"]


def test_codes_are_bounded_by_the_parents_categories(keys):
    pk, fk = keys
    assert ForeignKey(pk, fk).codes == 12 and ForeignKey(pk, fk, 5).codes == 5
    assert ForeignKey(meta_of(id=np.arange(80))["id"], fk, codes=10).codes == 10
    link = ForeignKey(pk=pk, fk=fk)
    assert link.primary_meta is pk and link.foreign_meta is fk and link.catmap == {}
    assert repr(ForeignKey(meta_of(id=[1])["id"], meta_of(customer_id=[1])["customer_id"])) == "ForeignKey(id<->customer_id)"
    for bad in (True, 10.0, np.int64(3), None):
        with pytest.raises(TypeError, match=r"^Argument 'codes' has incorrect type \(expected int"):
            ForeignKey(pk, fk, bad)
    with pytest.raises(MetaNotExtractedError, match=r"^Meta 'raw' hasn't been extracted yet\.$"):
        ForeignKey(Integer("raw"), fk)


def test_cluster_maps_each_key_to_its_rows_cluster(keys):
    np.random.seed(0)
    link = ForeignKey(*keys, codes=2)
    features = np.array([[0.0], [0.1], [10.0], [10.1], [0.05]])
    link.cluster(features, pd.Series(["a", "b", "c", "d", "a"]))
    assert list(link.map) == ["a", "b", "c", "d"] and len(link._book) <= 2
    assert link.map["a"] == link.map["b"] != link.map["c"] == link.map["d"]
    link.cluster(features, ["x", "y"])  # labels shorter than the rows: as many pairs as labels
    assert list(link.map) == ["x", "y"]


def test_generated_rows_are_whitened_by_the_training_spread(keys):
    np.random.seed(1)
    link = ForeignKey(*keys, codes=2)
    link.cluster(np.array([[0.0], [1.0], [10.0], [11.0]]), [0, 1, 2, 3])
    low = link.map[0]
    # Whitened by their own spread, rows 2 and 3 would land in the far cluster.
    link.learn_catmap(np.array([[0.0], [1.0], [2.0], [2.0], [2.0]]), ["p", "q", "r", "r", "r"])
    assert link.catmap == {low: ["p", "q", "r", "r", "r"]}


def test_catmap_needs_a_code_book(keys):
    link = ForeignKey(*keys)
    link.catmap = {0: ["old"]}
    with pytest.raises(AttributeError):
        link.learn_catmap(np.zeros((2, 1)), [1, 2])
    assert link.catmap == {}


# --- construction ----------------------------------------------------------------------------------

@pytest.fixture
def shop():
    """orders -> customers -> regions, listed child first."""
    regions = meta_of(region_id=np.arange(3), name=["n", "s", "e"])
    customers = meta_of(customer_id=np.arange(6), region_id=[0, 1, 2, 0, 1, 2], age=[20, 30, 40, 50, 60, 70])
    orders = meta_of(order_id=np.arange(12), customer_id=np.arange(6).repeat(2), amount=np.linspace(1, 2, 12))
    return {"orders": orders, "customers": customers, "regions": regions}


def shop_links(m):
    return [ForeignKey(m["customers"]["customer_id"], m["orders"]["customer_id"], codes=3),
            ForeignKey(m["regions"]["region_id"], m["customers"]["region_id"])]


def test_parents_come_in_earlier_rounds(shop):
    given_fk = shop["orders"]["customer_id"]
    s = MultiTableSynthesizer(shop, shop_links(shop), config=small_config())
    assert s.rounds == [["regions"], ["customers"], ["orders"]] and s.order == ["regions", "customers", "orders"]
    assert s.dependencies == {"orders": ["customers"], "customers": ["regions"]}
    assert list(s.df_metas) == list(s._synthesizers) == ["orders", "customers", "regions"]
    assert [c.df_name for c in shop["orders"].children] == ["orders"] * 3
    assert shop["orders"]["customer_id"] is given_fk
    key = s.df_metas["orders"]["customer_id"]
    assert isinstance(key, Integer) and key.categories == [0, 1, 2] and key.nan_freq == 0.0
    assert key.unit_meta.name == "diff_customer_id" and key.unit_meta.categories == [0, 1]
    assert list(s.df_metas["orders"]) == ["order_id", "customer_id", "amount"]
    assert [l.foreign_key for l in s.df_metas["customers"].primary_keys] == ["customer_id"]
    synths = list(s._synthesizers.values())
    assert all(isinstance(t, TarskSynthesizer) for t in synths) and all(t.config is synths[0].config for t in synths)


@pytest.mark.parametrize("tables, links, rounds", [
    ({}, [], [[]]),
    ({"a": ["x"], "b": ["y"]}, [], [["a", "b"]]),
    # c has a parent in round 0 (a) and one in round 1 (b).
    ({"c": ["k", "kb"], "b": ["kb", "ka"], "a": ["ka", "k"]}, [("a", "k", "c", "k"), ("b", "kb", "c", "kb"), ("a", "ka", "b", "ka")],
     [["a"], ["b"], ["c"]]),
], ids=["nothing", "no-links", "two-parents"])
def test_rounds(tables, links, rounds):
    metas = {name: meta_of(**{c: np.arange(4) for c in columns}) for name, columns in tables.items()}
    fks = [ForeignKey(metas[p][pc], metas[c][cc]) for p, pc, c, cc in links]
    assert MultiTableSynthesizer(metas, fks).rounds == rounds


def test_two_links_between_two_tables(shop):
    shop["orders"] = meta_of(a=np.arange(6), b=np.arange(6), amount=np.arange(6))
    links = [ForeignKey(shop["customers"]["customer_id"], shop["orders"][c]) for c in ("a", "b")]
    s = MultiTableSynthesizer(shop, links)
    assert s.dependencies["orders"] == ["customers"] and len(s.df_metas["customers"].primary_keys) == 2
    assert all(isinstance(s.df_metas["orders"][c], Integer) for c in ("a", "b"))


@pytest.mark.parametrize("links", [
    lambda m: [ForeignKey(m["regions"]["region_id"], m["regions"]["region_id"])],
    lambda m: [ForeignKey(m["regions"]["region_id"], m["customers"]["region_id"]),
               ForeignKey(m["customers"]["customer_id"], m["regions"]["name"])],
], ids=["self", "cycle"])
def test_circular_links_are_refused(shop, links):
    with pytest.raises(ValueError, match=r"^Encountered circular dependency in foreign keys\.$"):
        MultiTableSynthesizer(shop, links(shop))


def test_links_must_name_given_tables(shop):
    stray = meta_of(id=[1, 2])
    with pytest.raises(AttributeError, match="df_name"):
        MultiTableSynthesizer(shop, [ForeignKey(stray["id"], shop["orders"]["customer_id"])])
    links = shop_links(shop)
    MultiTableSynthesizer(shop, links)  # names every column metadata after its table
    del shop["regions"]
    with pytest.raises(KeyError, match="regions"):
        MultiTableSynthesizer(shop, links)


@pytest.mark.parametrize("args, argument", [
    (lambda m: ([m], []), "df_metas"),
    (lambda m: (m, ()), "foreign_keys"),
    (lambda m: (m, [], "models"), "type_overrides"),
])
def test_arguments_of_the_wrong_type(shop, args, argument):
    with pytest.raises(TypeError, match=rf"^Argument '{argument}' has incorrect type"):
        MultiTableSynthesizer(*args(shop))


def test_each_table_gets_its_own_copy_of_an_override(shop):
    override = Histogram(meta=shop["orders"]["customer_id"])
    unused = Histogram(meta=String("nowhere"))
    s = MultiTableSynthesizer(shop, [], type_overrides=[override, unused])
    held = [t.type_overrides for t in s._synthesizers.values()]
    assert [len(h) for h in held] == [1, 1, 0]
    assert held[0][0] is not override and held[1][0] is not override and held[0][0] is not held[1][0]
    assert all(type(h[0]) is Histogram and h[0].name == "customer_id" for h in held[:2])


def test_cluster_codes_are_learned_as_categories(shop):
    s = MultiTableSynthesizer(shop, shop_links(shop))
    model = s._synthesizers["orders"]._df_model["customer_id"]
    assert isinstance(model, Histogram) and model.meta is s.df_metas["orders"]["customer_id"]


# --- learning and synthesis on the shared data ------------------------------------------------------

def children_per_parent(child, key, parents):
    return child[key].value_counts().reindex(parents, fill_value=0).to_numpy()


def shape_scores(real, synthetic):
    """1 - KS for number columns, 1 - TVD for the others, per column."""
    scores = {}
    for c in real:
        r, s = real[c].dropna(), synthetic[c].dropna()
        if r.dtype.kind in "if" and s.dtype.kind in "if":
            scores[c] = 1 - stats.ks_2samp(r.astype(float), s.astype(float)).statistic
        else:
            p, q = r.astype(str).value_counts(normalize=True), s.astype(str).value_counts(normalize=True)
            scores[c] = 1 - 0.5 * p.sub(q, fill_value=0).abs().sum()
    return scores


@pytest.fixture(scope="module")
def learned():
    """Training runs on one thread: on a shared machine the thread pool's waits cost more than the
    small networks' work."""
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield {}
    torch.set_num_threads(threads)


@pytest.fixture
def chain(shared_frame, learned):
    """The chain boroughs <- zones <- trips learned once per module: (synthesizer, frames)."""
    if "chain" not in learned:
        boroughs, zones, trips = boroughs_zones_trips(shared_frame)
        frames = {"trips": trips, "zones": zones, "boroughs": boroughs}
        metas = {name: MetaExtractor.extract(frame) for name, frame in frames.items()}
        links = [ForeignKey(metas["boroughs"]["borough_id"], metas["zones"]["borough_id"]),
                 ForeignKey(metas["zones"]["zone_id"], metas["trips"]["zone_id"])]
        np.random.seed(0)
        torch.manual_seed(0)
        s = MultiTableSynthesizer(metas, links, config=small_config())
        given = {k: v.copy() for k, v in frames.items()}
        s.learn(frames, num_iterations=ITERATIONS)
        for name, frame in frames.items():
            pd.testing.assert_frame_equal(frame, given[name])
        learned["chain"] = (s, frames)
    return learned["chain"]


def test_chain_keeps_referential_integrity_down_every_link(chain):
    s, real = chain
    for seed in range(2):
        np.random.seed(seed)
        out = s.synthesize({"trips": 3000, "zones": 194, "boroughs": 4, "other": 5})
        assert list(out) == ["trips", "zones", "boroughs"]
        boroughs, zones, trips = out["boroughs"], out["zones"], out["trips"]
        assert boroughs["borough_id"].is_unique and zones["zone_id"].is_unique
        assert zones["borough_id"].isin(boroughs["borough_id"]).all()
        assert trips["zone_id"].isin(zones["zone_id"]).all() and len(trips) > 0
        assert trips.index.tolist() == list(range(len(trips)))
        for name in ("trips", "zones", "boroughs"):
            assert out[name].dtypes.to_dict() == real[name].dtypes.to_dict(), name
        assert list(trips) == list(real["trips"]) and list(zones) == list(real["zones"])


def test_grandchildren_never_refer_to_a_dropped_middle_row(chain, monkeypatch):
    s, real = chain
    zones = s._synthesizers["zones"]
    made = zones.synthesize

    def orphans(n, produce_nans=True):
        df = made(n, produce_nans=produce_nans)
        df.loc[df.index[: n // 2], "borough_id"] = -5  # a code no cluster has: these zones have no parent
        return df

    monkeypatch.setattr(zones, "synthesize", orphans)
    np.random.seed(4)
    out = s.synthesize({"trips": 2000, "zones": 194, "boroughs": 4})
    assert 0 < len(out["zones"]) <= 194 - 97
    assert out["trips"]["zone_id"].isin(out["zones"]["zone_id"]).all()
    link = s.df_metas["zones"].primary_keys[0]
    assert sorted(k for keys in link.catmap.values() for k in keys) == sorted(out["zones"]["zone_id"])


def test_children_per_parent_follow_the_original(chain):
    s, real = chain
    np.random.seed(3)
    out = s.synthesize({"trips": len(real["trips"]), "zones": len(real["zones"]), "boroughs": 4})
    # Bounds measured on six seeds at 300 steps: 1 - KS 0.32-0.34 for trips per zone (a zone's
    # columns bring only its borough to the latent space, so a borough's zones share one cluster
    # and its trips spread evenly over them), 0.75 for zones per borough.
    for child, key, parents, bound in (("trips", "zone_id", "zones", 0.28), ("zones", "borough_id", "boroughs", 0.7)):
        original = children_per_parent(real[child], key, real[parents][key])
        synthetic = children_per_parent(out[child], key, out[parents][key])
        assert 1 - stats.ks_2samp(original, synthetic).statistic > bound, child


def test_tables_keep_their_column_shapes(chain):
    s, real = chain
    torch.manual_seed(1)
    own = TarskSynthesizer(MetaExtractor.extract(real["trips"]), config=small_config())
    own.learn(real["trips"], num_iterations=ITERATIONS, verbose=0)
    alone = shape_scores(real["trips"], own.synthesize(3000))
    linked = shape_scores(real["trips"], s.synthesize({"trips": 3000, "zones": 194, "boroughs": 4})["trips"])
    # Measured on several seeds: the linked trips score up to 0.18 below their own synthesizer's
    # on tip (the cluster code shares the small network), within +-0.08 elsewhere.
    columns = ["passengers", "distance", "fare", "tip", "color", "payment"]
    for column in columns:
        slack = 0.22 if column == "tip" else 0.15
        assert linked[column] > alone[column] - slack, (column, linked[column], alone[column])
    assert np.mean([linked[c] for c in columns]) > np.mean([alone[c] for c in columns]) - 0.05


def test_penguins_refer_to_generated_islands_by_text_keys(shared_frame, learned):
    islands, penguins = islands_and_penguins(shared_frame)
    penguins["island"] = penguins["island_id"].map(dict(zip(islands["island_id"], islands["island"])))
    penguins = penguins.drop(columns="island_id")
    metas = {"islands": MetaExtractor.extract(islands), "penguins": MetaExtractor.extract(penguins)}
    link = ForeignKey(metas["islands"]["island"], metas["penguins"]["island"])
    np.random.seed(2)
    torch.manual_seed(2)
    s = MultiTableSynthesizer(metas, [link], config=small_config())
    s.learn({"islands": islands, "penguins": penguins}, num_iterations=100)
    for produce_nans in (True, False):
        out = s.synthesize({"islands": 3, "penguins": 344}, produce_nans=produce_nans)
        names = out["islands"]["island"]
        assert names.is_unique and names.notna().all() and set(names) <= set(islands["island"])
        assert out["penguins"]["island"].isin(names).all() and out["penguins"]["island"].dtype == penguins["island"].dtype
        assert sum(len(v) for v in link.catmap.values()) == 3


@pytest.mark.parametrize("kind", KEY_KINDS)
def test_generated_parent_keys_are_unique_complete_and_keep_their_dtype(learned, kind):
    parent, child = keyed_tables(kind)
    metas = {"parent": MetaExtractor.extract(parent), "child": MetaExtractor.extract(child)}
    np.random.seed(0)
    torch.manual_seed(0)
    s = MultiTableSynthesizer(metas, [ForeignKey(metas["parent"]["key"], metas["child"]["key"])], config=small_config())
    s.learn({"parent": parent, "child": child}, num_iterations=50)
    rows = rows_past_the_known_keys(kind)
    out = s.synthesize({"parent": rows, "child": 3 * rows})
    keys = out["parent"]["key"]
    assert keys.is_unique and keys.notna().all() and keeps_dtype(keys, parent["key"]) and of_one_kind(keys)
    assert len(out["child"]) > 0 and out["child"]["key"].isin(keys).all()


def test_parent_and_child_tables_keep_the_dtypes_of_their_frames(learned):
    parent, child = typed_tables()
    metas = {"parent": MetaExtractor.extract(parent), "child": MetaExtractor.extract(child)}
    np.random.seed(0)
    torch.manual_seed(0)
    s = MultiTableSynthesizer(metas, [ForeignKey(metas["parent"]["key"], metas["child"]["key"])], config=small_config())
    s.learn({"parent": parent, "child": child}, num_iterations=5)
    out = s.synthesize({"parent": 30, "child": 90})
    assert len(out["child"]) > 0
    for name, frame in (("parent", parent), ("child", child)):
        assert out[name].dtypes.to_dict() == frame.dtypes.to_dict(), name
        assert out[name]["category"].cat.categories.tolist() == frame["category"].cat.categories.tolist()


def states_and_years():
    """48 states and 7 yearly rows of each: with a cluster a state, 48 generated states leave many
    clusters empty."""
    rng = np.random.default_rng(0)
    states = pd.DataFrame({"state_id": np.arange(48), "region": rng.choice(list("nsew"), 48),
                           "pop": rng.lognormal(1, 1, 48)})
    years = pd.DataFrame({"state_id": np.repeat(np.arange(48), 7), "year": np.tile(np.arange(2000, 2007), 48),
                          "y": rng.normal(size=336)})
    return {"states": states, "rows": years}


@pytest.mark.parametrize("codes", [50, 1], ids=["a-cluster-a-state", "one-cluster"])
def test_dropped_child_rows_are_announced_with_their_count(learned, codes):
    frames = states_and_years()
    metas = {name: MetaExtractor.extract(frame) for name, frame in frames.items()}
    link = ForeignKey(metas["states"]["state_id"], metas["rows"]["state_id"], codes=codes)
    np.random.seed(0)
    torch.manual_seed(0)
    s = MultiTableSynthesizer(metas, [link], config=small_config())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        s.learn(frames, num_iterations=50)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = s.synthesize({"states": 48, "rows": 336})
    told = [str(w.message) for w in caught if "MultiTableSynthesizer dropped" in str(w.message)]
    dropped = 336 - len(out["rows"])
    if codes == 1:  # every generated state is in the one cluster: every row finds a parent
        assert dropped == 0 and told == []
        return
    assert dropped > 50  # measured 126 under this seed
    assert told == [f"MultiTableSynthesizer dropped {dropped} of the 336 rows generated for table 'rows': the parent "
                    "cluster drawn for each of them holds no generated parent row, so it has no parent key to take. "
                    f"{dropped} rows by the foreign key 'state_id' (ForeignKey('state_id', ..., codes=48) over the 48 "
                    "generated rows of table 'states'). With fewer clusters than parent rows, fewer clusters are left "
                    "empty: give the link fewer codes (ForeignKey(..., codes=...)), or generate more parent rows."]


@pytest.mark.parametrize("call", STORE_CALLS.values(), ids=STORE_CALLS.keys())
def test_a_multi_table_synthesizer_is_not_stored_in_model_files(shop, call):
    s = MultiTableSynthesizer(shop, shop_links(shop))
    with pytest.raises(NotImplementedError, match=not_stored(MultiTableSynthesizer)):
        call(s, io.BytesIO())


@pytest.mark.parametrize("keys, foreign, message", [
    (np.arange(20), lambda keys: keys.astype(str), "text values, which never equal the number keys"),
    (np.arange(20), lambda keys: keys % 2 == 0, "boolean values, which never equal the number keys"),
    (pd.date_range("2020-01-01", periods=20, tz="Europe/Paris"), lambda keys: keys.tz_localize(None),
     "date-time values, which never equal the time-zone-aware date-time keys"),
], ids=["texts-against-integers", "booleans-against-integers", "naive-against-zoned-date-times"])
def test_foreign_keys_that_never_equal_their_parent_keys_are_refused_before_any_table_learns(monkeypatch, keys, foreign,
                                                                                           message):
    parent = pd.DataFrame({"customer_id": keys, "age": np.arange(20.0)})
    child = pd.DataFrame({"buyer": foreign(keys.repeat(10)), "amount": np.arange(200.0)})
    metas = {"customers": MetaExtractor.extract(parent), "orders": MetaExtractor.extract(child)}
    s = MultiTableSynthesizer(metas, [ForeignKey(metas["customers"]["customer_id"], metas["orders"]["buyer"])])
    learned = []
    for name, t in s._synthesizers.items():
        monkeypatch.setattr(t, "learn", lambda *a, name=name, **k: learned.append(name))
    with pytest.raises(ValueError, match=rf"^The foreign key column 'buyer' holds {message} of the parent key column "
                                         r"'customer_id'\.$"):
        s.learn({"customers": parent, "orders": child}, num_iterations=10)
    assert learned == []


def test_synthesis_before_learning_fails(shop):
    s = MultiTableSynthesizer(shop, shop_links(shop))
    with pytest.raises(Exception):
        s.synthesize({"orders": 3, "customers": 3, "regions": 3})
    with pytest.raises(TypeError, match=r"^Argument 'num_rows' has incorrect type"):
        s.synthesize([("orders", 3)])
    with pytest.raises(TypeError, match=r"^Argument 'num_iterations' has incorrect type"):
        s.learn({}, num_iterations=True)
    with pytest.raises(KeyError, match="regions"):
        s.learn({}, num_iterations=1)
