"""The column-model bases: the meta and fitted state they keep, the stored form and the lookup of
a model class by the name its dictionary carries, and the configuration."""
import pickle

import numpy as np
import pandas as pd
import pytest

from orvane._selftest.pattern_base import loads
from orvane.metadata.value.categorical import String
from orvane.metadata.value.float import Float
from orvane.model.base import ContinuousModel, DiscreteModel, Model
from orvane.model.exceptions import ModelNotFittedError
from orvane.model.models.enumeration import Enumeration
from orvane.model.models.histogram import Histogram
from orvane.model.models.quantile import QuantileModel
from orvane.model.models.string import SequentialFormattedString


def extracted(name, values):
    meta = String(name)
    meta.extract(pd.DataFrame({name: values}))
    return meta


def extracted_number(values, name="n"):
    meta = Float(name)
    meta.extract(pd.DataFrame({name: values}))
    return meta


def test_a_model_keeps_its_meta_and_reads_through_it():
    meta = extracted("c", ["a", "b", None, "a"])
    model = Histogram(meta=meta)
    assert model.meta is meta and model._meta is meta
    assert model.name == "c" and model.nan_freq == 0.25 and model.num_rows == 4
    assert model._fitted is False
    assert isinstance(model, DiscreteModel) and not isinstance(model, ContinuousModel)
    assert list(model.categories) == ["a", "b"]


@pytest.mark.parametrize("meta", ["c", None, pd.DataFrame()], ids=["text", "none", "frame"])
def test_a_meta_that_is_no_metadata_is_refused(meta):
    with pytest.raises(TypeError, match="Argument 'meta' has incorrect type \\(expected Meta"):
        Histogram(meta=meta)


def test_the_base_sample_is_abstract_and_fit_wants_a_frame():
    model = Model(meta=String("c"))
    with pytest.raises(NotImplementedError):
        model.sample(3)
    with pytest.raises(TypeError, match="Argument 'df' has incorrect type"):
        model.fit([1, 2])
    assert model.fit(pd.DataFrame({"c": ["a"]})) is model and model._fitted is True


def test_the_exception_is_raised_bare_or_with_a_message():
    assert issubclass(ModelNotFittedError, Exception)
    assert str(ModelNotFittedError("not yet")) == "not yet" and ModelNotFittedError().args == ()


# Models of every library class, fitted where they learn, and their stored forms read back by
# the class name the dictionary carries.
def fitted_models():
    df = pd.DataFrame({"c": ["a", "b", None, "a"], "n": [1.5, 2.5, None, 4.0], "i": [3, 4, 5, 6]})
    meta = {k: extracted(k, df[k]) for k in ["c"]}
    from orvane.metadata.factory import MetaExtractor

    metas = MetaExtractor.extract(df)
    return [
        Histogram(meta=meta["c"]).fit(df),
        QuantileModel(meta=metas["n"], n_quantiles=8).fit(df),
        Enumeration(meta=metas["i"], start=10, step=2),
        SequentialFormattedString(meta["c"], length=3, prefix="x"),
    ]


@pytest.mark.parametrize("model", fitted_models(), ids=lambda m: type(m).__name__)
def test_the_stored_form_rebuilds_the_same_model(model):
    d = model.to_dict()
    assert d["class_name"] == type(model).__name__ and d["meta"] == model.meta.to_dict()
    back = Model.from_dict_with_class_name(d)
    assert type(back) is type(model) and back.name == model.name
    np.random.seed(3)
    expected = model.sample(6, produce_nans=False)
    np.random.seed(3)
    pd.testing.assert_frame_equal(back.sample(6, produce_nans=False), expected)


@pytest.mark.parametrize("model", fitted_models(), ids=lambda m: type(m).__name__)
def test_a_pickled_model_loads_through_the_restricted_unpickler(model):
    back = loads(pickle.dumps(model))
    assert back == model


def test_the_class_lookup_refuses_unknown_names_and_other_arguments():
    with pytest.raises(ValueError, match="No column model class is named 'Nope'"):
        Model.from_dict_with_class_name({"class_name": "Nope", "meta": {}})
    with pytest.raises(KeyError, match="class_name"):
        Model.from_dict_with_class_name({"meta": {}})
    with pytest.raises(TypeError, match="Argument 'd' has incorrect type \\(expected dict"):
        Model.from_dict_with_class_name([("class_name", "Histogram")])


def test_a_python_subclass_is_found_by_its_name():
    class Doubling(Histogram):
        pass

    model = Doubling(meta=extracted("c", ["a", "b"])).fit(pd.DataFrame({"c": ["a", "b"]}))
    back = Model.from_dict_with_class_name(model.to_dict())
    assert type(back) is Doubling and back._probabilities == model._probabilities


def test_the_configuration_names_the_type_and_the_constructor_arguments():
    model = SequentialFormattedString(extracted("c", ["a"]), length=3, prefix="x")
    assert model.get_config() == {"type": "SequentialFormattedString", "length": 3, "prefix": "x",
                                  "suffix": None}
    assert repr(model).startswith("SequentialFormattedString(meta=") and "length=3" in repr(model)


# Whether a learning model was fitted is not visible in what it learned when its column held no
# value, or when it was never fitted: the stored form must say so.
@pytest.mark.parametrize("make, fitted", [
    (lambda: Histogram(meta=extracted("c", [None, None])).fit(pd.DataFrame({"c": [None, None]})), True),
    (lambda: Histogram(meta=extracted("c", ["a"])), False),
    (lambda: QuantileModel(meta=extracted_number([1.5, 2.5])), False),
    (lambda: QuantileModel(meta=extracted_number([np.nan, np.nan])).fit(pd.DataFrame({"n": [np.nan, np.nan]})),
     True),
], ids=["histogram-of-missing-cells", "unfitted-histogram", "unfitted-quantiles", "quantiles-of-missing-cells"])
def test_the_stored_form_keeps_whether_the_model_was_fitted(make, fitted):
    back = Model.from_dict_with_class_name(make().to_dict())
    assert back._fitted is fitted
    if fitted:
        assert back.sample(3)[back.name].isna().all()
    else:
        with pytest.raises(ModelNotFittedError):
            back.sample(3)


# --- zone-aware date-time columns -------------------------------------------------------------------

def zoned_days(zone):
    """Local midnights across the March change of the clocks, in the zone given by its name, a
    zoneinfo zone, or as pandas reads texts with one offset (pytz' FixedOffset)."""
    if zone == "+02:00 texts":
        return pd.to_datetime(pd.Series([f"2023-03-{d:02d}T00:00:00+02:00" for d in range(1, 31)]))
    if zone == "zoneinfo Paris":
        import zoneinfo
        zone = zoneinfo.ZoneInfo("Europe/Paris")
    return pd.Series(pd.date_range("2023-03-01", periods=30, freq="D", tz=zone))


def fitted_on(cls, column):
    from orvane.metadata.factory import MetaExtractor
    df = pd.DataFrame({"d": column})
    return cls(MetaExtractor.extract(df)["d"]).fit(df)


ZONES = ["Europe/Paris", "America/New_York", "UTC", "zoneinfo Paris", "+02:00 texts"]


@pytest.mark.parametrize("cls", [QuantileModel, Enumeration, Histogram])
@pytest.mark.parametrize("zone", ZONES)
def test_a_zoned_columns_samples_are_its_local_days_in_its_zone(cls, zone):
    """The metadata reads a zoned column as its wall times; a sample gives them back in the zone,
    before and after the stored form (samples came back naive)."""
    column = zoned_days(zone)
    model = fitted_on(cls, column)
    for restored in (model, Model.from_dict_with_class_name(model.to_dict())):
        np.random.seed(0)
        out = restored.sample(20)["d"]
        assert out.dt.tz is not None and set(out) <= set(column)
        local = out.dt.tz_localize(None)
        assert (local == local.dt.normalize()).all()


@pytest.mark.parametrize("cls", [QuantileModel, Enumeration])
def test_a_model_stored_without_a_zone_samples_wall_times(cls):
    """Stored before zones were kept, a model samples what it did: the naive wall times."""
    d = fitted_on(cls, zoned_days("Europe/Paris")).to_dict()
    assert d.pop("zone") == "Europe/Paris"
    out = Model.from_dict_with_class_name(d).sample(10)["d"]
    assert out.dtype == "datetime64[ns]" and (out == out.dt.normalize()).all()


def test_a_naive_column_stores_no_zone_and_a_refit_forgets_one():
    model = fitted_on(QuantileModel, zoned_days("Europe/Paris"))
    model.fit(pd.DataFrame({"d": pd.date_range("2023-03-01", periods=30, freq="D")}))
    assert "zone" not in model.to_dict() and model.sample(5)["d"].dtype == "datetime64[ns]"


@pytest.mark.parametrize("zone, error, said", [
    (5, TypeError, r"^Argument 'zone' has incorrect type \(expected str, got int\)$"),
    ("Mars/Olympus", ValueError, r"^'Mars/Olympus' names no time zone$")])
def test_a_stored_zone_that_names_no_zone_is_refused(zone, error, said):
    d = fitted_on(QuantileModel, zoned_days("Europe/Paris")).to_dict()
    d["zone"] = zone
    with pytest.raises(error, match=said):
        QuantileModel.from_dict(d)
