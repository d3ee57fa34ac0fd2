"""The library's column-kind check: the answers follow the column model the factory builds for a
column, or the one a given data-frame model holds for it."""
import glob
import os

import numpy as np
import pandas as pd
import pytest

from conftest import DATA_DIR
from orvane.common.check import SDKCheck
from orvane.metadata.base.dovrel import Affine, Ordinal
from orvane.metadata.factory import MetaExtractor
from orvane.metadata.value.datetime import DateTime
from orvane.model.base import ContinuousModel, DiscreteModel
from orvane.model.factory import ModelFactory
from orvane.model.models.histogram import Histogram
from orvane.model.models.quantile import QuantileModel
from orvane_insight.check import Check

PREDICATES = ["continuous", "categorical", "ordinal", "affine"]


def answers(check, sr):
    return {p: getattr(check, p)(sr) for p in PREDICATES}


def expected_from(model):
    return {
        "continuous": isinstance(model, ContinuousModel) and not isinstance(model.meta, DateTime),
        "categorical": isinstance(model, DiscreteModel),
        "ordinal": isinstance(model.meta, Ordinal),
        "affine": isinstance(model, ContinuousModel) and isinstance(model.meta, Affine),
    }


@pytest.mark.parametrize("name", sorted(os.path.basename(p) for p in glob.glob(os.path.join(DATA_DIR, "*.csv"))))
def test_every_shared_column_agrees_with_the_factorys_models(shared_frame, name):
    df = shared_frame(name)
    df_model = ModelFactory()(MetaExtractor.extract(df))
    check = SDKCheck()
    for column in df.columns:
        assert answers(check, df[column]) == expected_from(df_model[column]), column
        assert answers(SDKCheck(df_model), df[column]) == expected_from(df_model[column]), column


@pytest.mark.parametrize(
    "values,expected",
    [
        ([1.5, 2.25, 3.0, 4.75], {"continuous": True, "categorical": False, "ordinal": True, "affine": True}),
        (["a", "b", "a"], {"continuous": False, "categorical": True, "ordinal": False, "affine": False}),
    ],
    ids=["numbers", "texts"],
)
def test_a_plain_list_is_a_series_named_col(values, expected):
    check = SDKCheck()
    assert answers(check, values) == expected
    assert answers(check, np.array(values)) == expected
    assert answers(check, pd.Series(values, name="col")) == expected


def test_a_date_time_column_is_affine_and_ordinal_not_continuous(shared_frame):
    sr = shared_frame("seattle-weather.csv")["date"]
    assert answers(SDKCheck(), sr) == {"continuous": False, "categorical": False, "ordinal": True, "affine": True}


@pytest.mark.parametrize(
    "model,expected",
    [
        (QuantileModel(DateTime("x")), {"continuous": False, "categorical": False, "ordinal": True, "affine": True}),
        (Histogram(Ordinal("x")), {"continuous": False, "categorical": True, "ordinal": True, "affine": False}),
    ],
    ids=["continuous-date-time", "discrete-ordinal"],
)
def test_a_held_model_answers_whatever_the_values(model, expected):
    df_model = {"x": model}
    sr = pd.Series([1.0, 2.0, 3.0], name="x")
    assert answers(SDKCheck(df_model=df_model), sr) == expected
    assert SDKCheck(df_model)._get_col_model(sr) is model


def test_a_model_without_the_column_answers_as_without_a_model():
    other = ModelFactory()(MetaExtractor.extract(pd.DataFrame({"y": ["a", "b"]})))
    sr = pd.Series([1.5, 2.5, 4.0], name="x")
    assert answers(SDKCheck(other), sr) == answers(SDKCheck(), sr)


@pytest.mark.parametrize("with_model", [False, True], ids=["no-model", "data-frame-model"])
@pytest.mark.parametrize("name", [None, 3], ids=["unnamed", "number"])
def test_a_column_name_that_is_no_text_is_a_type_error(with_model, name):
    df_model = ModelFactory()(MetaExtractor.extract(pd.DataFrame({"x": [1.0, 2.0]}))) if with_model else None
    sr = pd.Series([1.0, 2.0], name=name)
    for predicate in PREDICATES:
        with pytest.raises(TypeError):
            getattr(SDKCheck(df_model), predicate)(sr)


def test_it_is_a_check_of_the_metrics_package_that_stores_its_model_alone():
    df_model = {"x": Histogram(Ordinal("x"))}
    check = SDKCheck(df_model)
    assert isinstance(check, Check) and vars(check) == {"df_model": df_model} and check.df_model is df_model
