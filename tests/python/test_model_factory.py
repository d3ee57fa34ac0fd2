"""The model builder and the model factory: the column model of each kind of column metadata,
annotations, overrides, and the configuration record."""
import pandas as pd
import pytest

from orvane.config import AddressLabels, CompanyLabels, ModelBuilderConfig, PersonLabels
from orvane.metadata.factory import MetaExtractor
from orvane.metadata.value.annotation import Address, Company, Person
from orvane.metadata.value.categorical import String
from orvane.metadata.value.formatted import FormattedString
from orvane.model.factory import ModelBuilder, ModelFactory
from orvane.model.throssel import DataFrameModel


def frame():
    return pd.DataFrame({
        "id": [1, 2, 3, 4],
        "count": [1, 1, 2, 5],
        "x": [0.5, 1.5, None, 2.0],
        "when": pd.to_datetime(["2020-01-01", "2020-02-01", "2020-02-03", None]),
        "flag": [True, False, True, True],
        "bit": [0, 1, 1, 0],
        "label": ["a", "b", None, "a"],
    })


@pytest.mark.parametrize("column, kind", [
    ("id", "Enumeration"),
    ("count", "QuantileModel"),
    ("x", "QuantileModel"),
    ("when", "QuantileModel"),
    ("flag", "Histogram"),
    ("bit", "Histogram"),
    ("label", "Histogram"),
])
def test_each_kind_of_column_gets_its_model(column, kind):
    meta = MetaExtractor.extract(frame())
    model = ModelBuilder()(meta[column])
    assert type(model).__name__ == kind and model.name == column and model.meta is meta[column]


def test_formatted_strings_and_annotations():
    assert type(ModelBuilder()(FormattedString("f", pattern="a"))).__name__ == "FormattedStringModel"
    person = Person("p", labels=PersonLabels(firstname="a", lastname="b"))
    assert type(ModelBuilder()._from_annotation(person)).__name__ == "PersonModel"
    company = Company("c", labels=CompanyLabels(name="n", country="k"))
    model = ModelBuilder()._from_annotation(company)
    assert type(model).__name__ == "CompanyModel" and model.meta is company
    address = Address("a", labels=AddressLabels(city="c"))
    assert type(ModelBuilder()._from_annotation(address)).__name__ == "Histogram"
    with pytest.raises(TypeError, match="No column model serves"):
        ModelBuilder()(object())


def test_the_configuration_reaches_the_models():
    meta = MetaExtractor.extract(frame())
    assert ModelBuilder()(meta["x"]).n_quantiles == ModelBuilderConfig().n_quantiles == 1000
    assert ModelBuilder(config=ModelBuilderConfig(n_quantiles=7))(meta["x"]).n_quantiles == 7
    with pytest.raises(TypeError, match="Argument 'config' has incorrect type"):
        ModelBuilder(config={"n_quantiles": 7})


def test_the_factory_builds_the_frame_model_with_the_overrides_in_place():
    df = frame()
    meta = MetaExtractor.extract(df)
    override = ModelBuilder()(meta["label"])
    model = ModelFactory()(meta, type_overrides=[override])
    assert type(model) is DataFrameModel and list(model) == list(df.columns)
    assert model["label"] is override
    assert model.fit(df).sample(5).shape == (5, 7)


def test_the_factory_checks_its_arguments_before_building():
    meta = MetaExtractor.extract(frame())
    with pytest.raises(ValueError, match="does not hold"):
        ModelFactory()(meta, type_overrides=[ModelBuilder()(String("other", categories=["a"]))])
    with pytest.raises(TypeError, match="Argument 'type_overrides' has incorrect type"):
        ModelFactory()(meta, type_overrides=(1,))
    with pytest.raises(TypeError, match="Argument 'df_meta' has incorrect type"):
        ModelFactory()(frame())


# --- what a synthesizer cannot learn, said when it learns ----------------------------------------

def learned_warnings(monkeypatch, df, **extract):
    """The warnings of TarskSynthesizer.learn about columns it copies or draws on their own, on a
    stand-in engine."""
    import warnings

    import orvane.common.generative
    from orvane.complex.tarsk import TarskSynthesizer
    from tarsk_stand_in import StandInEngine

    monkeypatch.setattr(orvane.common.generative, "TarskEngine", StandInEngine, raising=False)
    synth = TarskSynthesizer(MetaExtractor.extract(df, **extract))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        synth.learn(df, num_iterations=1, verbose=0)
    return [str(w.message) for w in caught if "categories" in str(w.message)]


ROWS = 400


def column_frame(**columns):
    import numpy as np
    rng = np.random.default_rng(0)
    return pd.DataFrame({"x": rng.normal(size=ROWS), "kind": rng.choice(["a", "b", "c"], size=ROWS), **columns})


COPIED = ("Column 'email' holds a different text in every row: it is learned as categories, so every synthetic "
          "value is a copy of a real one. To synthesize new values, describe it as a member of a person "
          "annotation (an e-mail, a user name, a phone number) or as a formatted string (FormattedString with "
          "its pattern).")


def test_identifier_texts_and_wide_categories_are_named_when_learning(monkeypatch):
    emails = [f"user{i}@example.org" for i in range(ROWS)]
    emails[7] = None  # a missing value does not make the others less distinct
    cities = [f"city{i % 60}" for i in range(ROWS)]
    messages = learned_warnings(monkeypatch, column_frame(email=emails, city=cities))
    assert messages == [
        COPIED,
        "Columns 'email', 'city' have more categories than the square root of the number of rows (20.0 for 400 "
        "rows): each is drawn on its own, so their relationships with the other columns are not learned.",
    ]


@pytest.mark.parametrize("columns, expected", [
    ({"city": [f"city{i % 60}" for i in range(ROWS)]},
     ["Column 'city' has more categories than the square root of the number of rows (20.0 for 400 rows): it is "
      "drawn on its own, so its relationships with the other columns are not learned."]),
    ({"city": [f"city{i % 10}" for i in range(ROWS)]}, []),
    ({"code": list(range(1000, 1000 + ROWS))}, []),
], ids=["wide-categories", "few-categories", "integer-identifiers"])
def test_only_what_the_split_draws_alone_is_named(monkeypatch, columns, expected):
    assert learned_warnings(monkeypatch, column_frame(**columns)) == expected


def test_identifier_texts_described_otherwise_are_not_copies(monkeypatch):
    df = column_frame(email=[f"user{i}@example.org" for i in range(ROWS)],
                      account=[f"AC{i:06d}" for i in range(ROWS)])
    messages = learned_warnings(monkeypatch, df,
                                annotations=[Person("person", labels=PersonLabels(email="email"))],
                                type_overrides=[FormattedString("account", pattern="AC[0-9]{6}")])
    assert messages == []
