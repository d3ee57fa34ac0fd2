"""The value extractor: one learned value per column the transformer factory writes for a
data-frame model, of the kind the written column needs."""
import numpy as np
import pandas as pd
import pytest

from orvane.common.values.categorical import CategoricalValue
from orvane.common.values.continuous import ContinuousValue
from orvane.complex.value_extractor import ValueExtractor
from orvane.config import MetaTransformerConfig, ValueFactoryConfig
from orvane.metadata.factory import MetaExtractor
from orvane.model.factory import ModelFactory
from orvane.transformer.lomber import DataFrameTransformer


def model_of(df):
    return ModelFactory()(MetaExtractor.extract(df))


@pytest.mark.parametrize("name", ["cars.csv", "diamonds.csv", "penguins.csv", "seattle-weather.csv", "stocks.csv",
                                  "taxis.csv", "titanic.csv"])
def test_values_match_the_transformed_columns(shared_frame, name):
    df = shared_frame(name).head(2000)
    model = model_of(df)
    transformer = DataFrameTransformer.from_meta(model)
    values = ValueExtractor.extract(df_model=model, config=None)
    assert sorted(values) == sorted(transformer.out_columns)
    transformer.fit(df)
    transformed = transformer.transform(df)
    for column, value in values.items():
        if isinstance(value, CategoricalValue):
            codes = transformed[column]
            assert codes.dtype == "int64" and codes.max() <= value.num_categories, column
        else:
            assert isinstance(value, ContinuousValue) and transformed[column].dtype == "float32", column


def test_categorical_values_count_the_code_of_missing_values():
    df = pd.DataFrame({
        "text": ["a", None, "b", "c"] * 5,
        "flag": pd.array([True, None, False, True] * 5, dtype="boolean"),
        "kind": pd.Categorical(["x", "y", None, "x"] * 5),
        "full": ["a", "b", "c", "a"] * 5,
    })
    model = model_of(df)
    values = ValueExtractor.extract(model)
    assert {name: v.num_categories for name, v in values.items()} == {"text": 4, "flag": 3, "kind": 3, "full": 3}
    transformer = DataFrameTransformer.from_meta(model).fit(df)
    out = transformer.transform(df)
    for name in ["text", "flag", "kind"]:
        # the missing rows hold the value's last code, which no present value takes
        assert (out[name][df[name].isna()] == values[name].num_categories).all(), name
        assert (out[name][df[name].notna()] < values[name].num_categories).all(), name


def test_date_times_give_a_number_and_their_parts():
    df = pd.DataFrame({"when": pd.to_datetime(["2021-01-04 10:00", None, "2022-06-30 23:59", "2020-02-29 00:00"] * 5)})
    values = ValueExtractor.extract(model_of(df))
    kinds = {name: (type(v).__name__, getattr(v, "num_categories", None)) for name, v in values.items()}
    assert kinds == {"when": ("ContinuousValue", None), "when_nan": ("CategoricalValue", 2),
                     "when_hour": ("CategoricalValue", 24), "when_dow": ("CategoricalValue", 7),
                     "when_day": ("CategoricalValue", 31), "when_month": ("CategoricalValue", 12)}
    only = ValueExtractor.extract(model_of(df), config=ValueFactoryConfig(dates_as_continuous=True))
    assert list(only) == ["when", "when_nan"]
    transformer = DataFrameTransformer.from_meta(model_of(df), config=MetaTransformerConfig(continuous_only_dates=True))
    assert sorted(only) == sorted(transformer.out_columns)


def test_values_follow_what_the_transformers_declare():
    """Infinities get an indicator of three codes beside the number, missing values one of two,
    and the values come in the order of the columns the transformer writes."""
    df = pd.DataFrame({"x": [1.0, np.inf, np.nan, -np.inf, 2.0] * 4, "only": [np.inf, 1.0, 2.0, 3.0, 4.0] * 4,
                       "c": ["a", "b", None, "a", "c"] * 4})
    model = model_of(df)
    values = ValueExtractor.extract(model)
    kinds = {name: (type(v).__name__, getattr(v, "num_categories", None)) for name, v in values.items()}
    assert kinds == {"x": ("ContinuousValue", None), "x_inf": ("CategoricalValue", 3), "x_nan": ("CategoricalValue", 2),
                     "only": ("ContinuousValue", None), "only_inf": ("CategoricalValue", 3), "c": ("CategoricalValue", 4)}
    transformer = DataFrameTransformer.from_meta(model)
    assert list(values) == transformer.out_columns == [o.name for o in transformer.outputs]


def test_constant_columns_are_not_learned():
    df = pd.DataFrame({"same": ["a"] * 10, "x": [float(i) for i in range(10)]})
    assert list(ValueExtractor.extract(model_of(df))) == ["x"]


def test_a_model_that_is_no_data_frame_model_is_refused():
    with pytest.raises(TypeError, match="'df_model' has incorrect type \\(expected DataFrameModel, got list"):
        ValueExtractor.extract([])
