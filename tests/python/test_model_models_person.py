"""The person model and its hidden gender and country models."""
import random
import re
import warnings

import faker.providers.person.de_DE as person_de
import faker.providers.person.en_GB as person_gb
import faker.providers.person.fr_FR as person_fr
from faker.generator import random as fake_random
import numpy as np
import pandas as pd
import pytest

from orvane.config import PersonLabels, PersonModelConfig
from orvane.metadata.exceptions import MetaNotExtractedError
from orvane.metadata.factory import MetaExtractor
from orvane.metadata.value.annotation import Person
from orvane.metadata.value.categorical import String
from orvane.model.exceptions import ModelNotFittedError
from orvane.model.factory import ModelFactory
from orvane.model.models.histogram import Histogram
from orvane.model.models.person import (CountryModel, GenderModel, PersonModel, all_supported_locales)
from orvane.model.throssel import DataFrameModel
from orvane.util.locale.locale import Provider, valid_locales

ALL_LABELS = dict(gender="gender", title="title", country="country", firstname="first", lastname="last",
                  fullname="full", email="email", username="user", password="pw", mobile_number="mobile",
                  home_number="home")
PROVIDERS = {"GB": person_gb.Provider, "DE": person_de.Provider, "FR": person_fr.Provider}


def people(n=60, seed=0):
    """A person table whose made-up columns hold texts marked as the data's own."""
    rng = np.random.default_rng(seed)
    gender = rng.choice(["M", "F", None], size=n, p=[0.45, 0.45, 0.1])
    title = [{"M": "Mr", "F": rng.choice(["Mrs", "Ms"])}.get(g) for g in gender]
    return pd.DataFrame({
        "gender": gender, "title": title, "country": rng.choice(["GB", "DE", "FR"], size=n),
        "first": [f"Realfirst{i}" for i in range(n)], "last": [f"Reallast{i}" for i in range(n)],
        "full": [f"Realfirst{i} Reallast{i}" for i in range(n)], "email": [f"real{i}@data.org" for i in range(n)],
        "user": [f"realuser{i}" for i in range(n)], "pw": [f"realpw{i}" for i in range(n)],
        "mobile": [f"0799{i:07d}" for i in range(n)], "home": [f"0199{i:07d}" for i in range(n)],
    })


def person_meta(df, locales=None, **labels):
    meta = Person("person", labels=PersonLabels(**labels), locales=locales)
    return MetaExtractor.extract(df, annotations=[meta]), meta


@pytest.fixture(scope="module")
def fitted():
    df = people(300)
    frame_meta, _ = person_meta(df, **ALL_LABELS)
    return df, DataFrameModel(frame_meta).fit(df)


def first_names(country, key):
    provider = PROVIDERS[country]
    return set({"M": provider.first_names_male, "F": provider.first_names_female}[key])


def check_people(out, n):
    """Rows of realistic, consistent people."""
    assert len(out) == n
    present = out[out["gender"].notna()]
    assert len(present) > 0
    for row in present.itertuples():
        assert row.first in first_names(row.country, {"Mr": "M"}.get(row.title, "F"))
        assert row.full == f"{row.first} {row.last}"
        assert row.email.count("@") == 1 and row.email == row.email.lower() and " " not in row.email
        assert row.user == row.user.lower() and " " not in row.user
        assert re.fullmatch(r"[A-Za-z0-9]{8,16}", row.pw)
        assert re.fullmatch(r"07\d{9}", row.mobile) and re.fullmatch(r"01\d{9}", row.home)
    assert present["email"].is_unique and present["user"].is_unique
    assert out[out["gender"].isna()].isna().all().all()


# --- the whole road ------------------------------------------------------------------------------


def test_a_person_table_fits_and_samples_consistent_people_per_country(fitted):
    df, model = fitted
    np.random.seed(3)
    out = model.sample(400)
    assert list(out.columns) == list(df.columns)
    check_people(out, 400)
    # titles follow the row's gender, and countries and missing persons keep their shares
    assert set(out.loc[out["gender"] == "M", "title"]) == {"Mr"}
    assert set(out.loc[out["gender"] == "F", "title"]) <= {"Mrs", "Ms"}
    assert set(out["country"].dropna()) == {"GB", "DE", "FR"}
    assert out["gender"].isna().mean() == pytest.approx(df["gender"].isna().mean(), abs=0.06)
    assert not out["first"].isin(df["first"]).any() and not out["email"].isin(df["email"]).any()


def test_the_model_survives_its_dictionary_and_samples_again(fitted):
    df, model = fitted
    back = DataFrameModel.from_dict_with_class_name(model.to_dict())
    person = back["person"]
    assert type(person) is PersonModel and type(person.hidden_model_gender) is GenderModel
    assert person.hidden_model_gender._probabilities == model["person"].hidden_model_gender._probabilities
    assert person.config == model["person"].config
    # the provider map is not stored: it is built again from the stored countries, so the model
    # read back samples at once
    assert sorted(person.country_to_provider_map) == ["DE", "FR", "GB"]
    assert person.country_to_provider_map is person.hidden_model_country.country_to_provider_map
    np.random.seed(1)
    check_people(back.sample(100), 100)


def test_an_imported_synthesizer_with_a_country_column_synthesizes_at_once():
    import io

    import torch

    from orvane.complex.tarsk import TarskSynthesizer

    df = people(60)
    frame_meta, _ = person_meta(df, **ALL_LABELS)
    torch.manual_seed(0)
    np.random.seed(0)
    synth = TarskSynthesizer(frame_meta)
    synth.learn(df, num_iterations=3, verbose=0)
    buf = io.BytesIO()
    synth.export_model(buf)
    buf.seek(0)
    out = TarskSynthesizer.import_model(buf).synthesize(50)
    check_people(out, 50)
    assert set(out["country"].dropna()) <= {"GB", "DE", "FR"}


def test_the_stored_model_keeps_no_value_of_the_made_up_columns(fitted):
    df, model = fitted
    stored = repr(model.to_dict())
    assert "Real" not in stored and "real" not in stored and "0799" not in stored
    # the columns the person model draws from keep their categories
    meta = model["person"].meta
    assert meta["title"].categories == ["Mr", "Mrs", "Ms"] and meta["country"].categories == ["DE", "FR", "GB"]
    assert meta["first"].categories == [] and meta.categories == []


def test_the_missing_share_of_a_made_up_column_is_kept_in_its_metadata():
    df = people(40)
    df.loc[:9, "email"] = None
    frame_meta, _ = person_meta(df, **ALL_LABELS)
    assert frame_meta["person"]["email"].nan_freq == pytest.approx(0.25)
    frame_meta.update_meta(df)
    assert frame_meta["person"]["email"].categories == []


def test_without_a_country_column_each_row_is_drawn_for_one_of_the_locales():
    df = people(30)
    labels = {k: v for k, v in ALL_LABELS.items() if k != "country"}
    frame_meta, meta = person_meta(df.drop(columns="country"), locales=["en_GB", "de_DE", "fr_FR"], **labels)
    model = PersonModel(meta).fit(df.drop(columns="country").pipe(fold, meta))
    # Every generator the sample draws from, so the counts do not depend on the tests run before.
    np.random.seed(0)
    random.seed(0)
    fake_random.seed(0)
    out = unfold(model.sample(300), meta)
    by_locale = {"GB": 0, "DE": 0, "FR": 0}
    for row in out[out["gender"].notna()].itertuples():
        key = {"Mr": "M"}.get(row.title, "F")
        country = next(c for c in by_locale if row.first in first_names(c, key))
        by_locale[country] += 1
    assert min(by_locale.values()) > 40
    assert sorted(model.country_to_provider_map) == ["de_DE", "en_GB", "fr_FR"]


def fold(df, meta):
    df = df.copy()
    meta.revert_df_from_children(df)
    return df


def unfold(df, meta):
    meta.convert_df_for_children(df)
    return df


# --- the gender model ----------------------------------------------------------------------------


def title_model(values):
    meta = String("title")
    meta.extract(pd.DataFrame({"title": values}))
    return GenderModel(meta=meta)


def test_default_patterns_tell_mrs_from_mr_whatever_the_case():
    model = title_model(["Mr", "mrs", "MS", "mr.", "Mx", "Dr", None])
    assert model.collections == {"F": ["MS", "mrs"], "M": ["Mr", "mr."], "NB": ["Mx"]}
    assert model.categories == ["F", "M", "NB"]


def test_fit_learns_the_shares_of_the_keys_and_extracts_an_unextracted_meta():
    df = pd.DataFrame({"title": ["Mr", "Mrs", "Ms", "Dr", None, "mr"], "other": range(6)})
    model = GenderModel(meta=String("title"))
    with pytest.raises(MetaNotExtractedError):
        model.collections
    before = df.copy()
    model.fit(df)
    pd.testing.assert_frame_equal(df, before)
    assert model._probabilities == {"M": 0.5, "F": 0.5}


@pytest.mark.parametrize("pattern", [None, re.compile("x"), b"x"], ids=["none", "compiled", "bytes"])
def test_patterns_must_be_texts(pattern):
    with pytest.raises(TypeError, match="Argument 'regex_male' has incorrect type"):
        GenderModel(meta=String("g"), regex_male=pattern)


def test_the_gender_model_round_trip_keeps_patterns_and_shares():
    model = title_model(["Mr", "Mrs"])
    model.regex_non_binary = "^x$"
    model.fit(pd.DataFrame({"title": ["Mr", "Mrs", "Mr"]}))
    back = GenderModel.from_dict(model.to_dict())
    assert type(back) is GenderModel and back.regex_non_binary == "^x$"
    assert back._probabilities == model._probabilities and back.meta.categories == ["Mr", "Mrs"]
    only_meta = GenderModel.from_dict({"meta": model.meta.to_dict()})
    assert only_meta.regex_female is None and only_meta.regex_male is None
    with pytest.raises(KeyError):
        GenderModel.from_dict({})
    with pytest.raises(TypeError):
        GenderModel.from_dict([("meta", {})])


# --- the country model -------------------------------------------------------------------------


def country_model(values):
    meta = String("country")
    df = pd.DataFrame({"country": values})
    meta.extract(df)
    return CountryModel(meta=meta), df


def test_the_country_model_builds_one_provider_per_country_and_skips_missing_ones():
    model, df = country_model(["en_GB", "France", None, "en_GB"])
    assert model.fit(df) is model
    assert model.countries[:2] == ["en_GB", "France"] and model.countries[2] is None
    assert sorted(model.country_to_provider_map) == ["France", "en_GB"]
    assert model.country_to_provider_map["en_GB"].locales == ["en_GB"]


def test_an_unknown_country_fails_the_fit():
    model, df = country_model(["Atlantis"])
    with pytest.raises(LookupError, match="Atlantis"):
        model.fit(df)


def test_the_country_model_samples_and_checks_n():
    model, df = country_model(["GB", "FR"])
    model.fit(df)
    assert set(model.sample(10)["country"]) <= {"GB", "FR"}
    with pytest.raises(TypeError, match="Argument 'n'"):
        model.sample(10.0)


def test_supported_locales_are_the_person_kinds():
    assert all_supported_locales() is valid_locales(Provider.PERSON)
    assert "en_GB" in all_supported_locales()


# --- construction and properties ---------------------------------------------------------------


@pytest.mark.parametrize("labels, kind, column, pattern", [
    (dict(gender="gender", title="title", firstname="first"), GenderModel, "gender", "gender_male_regex"),
    (dict(title="title", firstname="first"), GenderModel, "title", "title_male_regex"),
    (dict(firstname="first"), Histogram, "person_gender", None),
], ids=["gender", "title-only", "neither"])
def test_the_hidden_gender_model_follows_the_labels(labels, kind, column, pattern):
    df = people(10)
    _, meta = person_meta(df, **labels)
    model = PersonModel(meta)
    hidden = model.hidden_model_gender
    assert type(hidden) is kind and hidden.name == column and model.hidden_model_country is None
    if pattern:
        assert hidden.regex_male == getattr(PersonModelConfig(), pattern)
    else:
        assert hidden._probabilities == {"F": 0.5, "M": 0.5} and hidden.meta.nan_freq == 0.0


def test_each_model_built_without_a_configuration_has_its_own():
    _, meta = person_meta(people(5), firstname="first")
    a, b = PersonModel(meta), PersonModel(meta)
    a.config.genders.append("NB")
    assert a.config is not b.config and b.config.genders == ["F", "M"]


def test_the_provider_map_must_be_filled_and_a_dict():
    _, meta = person_meta(people(5), firstname="first")
    model = PersonModel(meta)
    with pytest.raises(ModelNotFittedError, match="^Country model not fitted.$"):
        model.country_to_provider_map
    with pytest.raises(TypeError, match="Argument 'value'"):
        model.country_to_provider_map = [("GB", None)]
    assert model.locales == ["en_GB"] and model.locales is not model.locales


# --- sampling --------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def gb_model():
    df = people(80)
    labels = dict(gender="gender", title="title", country="country", firstname="first", lastname="last",
                  username="user")
    _, meta = person_meta(df[["gender", "title", "country", "first", "last", "user"]], **labels)
    model = PersonModel(meta)
    model.fit(fold(df[["gender", "title", "country", "first", "last", "user"]], meta))
    return model, meta


@pytest.mark.parametrize("kwargs, error, text", [
    ({}, ValueError, "^One of 'n' or 'conditions' must be given.$"),
    ({"n": 5.0}, TypeError, "Argument 'n'"),
    ({"n": True}, TypeError, "Argument 'n'"),
    ({"conditions": [1]}, TypeError, "Argument 'conditions'"),
])
def test_sample_arguments_are_checked(gb_model, kwargs, error, text):
    with pytest.raises(error, match=text):
        gb_model[0].sample(**kwargs)


def test_conditions_drive_the_rows_by_position(gb_model):
    model, meta = gb_model
    conditions = pd.DataFrame({"gender": ["male", "F", "unknown", "M"], "country": ["DE", "FR", "GB", None]},
                              index=[7, 3, 9, 1])
    out = unfold(model.sample(n=99, conditions=conditions), meta)
    assert len(out) == 4 and out.index.equals(pd.RangeIndex(4))
    assert out.loc[0, "title"] == "Mr" and out.loc[0, "country"] == "DE"
    assert out.loc[0, "first"] in first_names("DE", "M")
    assert out.loc[1, "first"] in first_names("FR", "F")
    assert out.loc[2].isna().all()  # no gender key: no person
    # a missing country is served by the default locale, and stays missing in its column
    assert out.loc[3, "first"] in first_names("GB", "M") and pd.isna(out.loc[3, "country"])


def test_a_country_of_the_conditions_the_data_did_not_hold_gets_its_provider(gb_model):
    model, meta = gb_model
    out = unfold(model.sample(conditions=pd.DataFrame({"gender": ["M"] * 5, "country": ["Italy"] * 5})), meta)
    assert out["country"].eq("Italy").all() and "Italy" in model.country_to_provider_map
    with pytest.raises(LookupError):
        model.sample(conditions=pd.DataFrame({"gender": ["M"], "country": ["Atlantis"]}))


def test_a_country_label_without_countries_is_refused():
    df = people(10)
    _, meta = person_meta(df[["gender", "country", "first"]], gender="gender", country="country", firstname="first")
    model = PersonModel(meta).fit(fold(df[["gender", "country", "first"]], meta))
    model.hidden_model_country = None
    with pytest.raises(ValueError, match="^Got country label but no country conditions or country model.$"):
        model.sample(3)


def test_missing_titles_stay_missing_and_ambiguous_keys_get_real_titles(gb_model):
    model, meta = gb_model
    keys = pd.Series(["A"] * 50 + ["NB"] * 5 + [None] * 5)
    out = model._sample_conditional(num_rows=60, gender_conditions=keys,
                                    country_conditions=pd.Series(["GB"] * 60), produce_nans=False)
    assert set(out["title"][:50]) <= {"Mr", "Mrs", "Ms"} and len(set(out["title"][:50])) > 1
    assert out["title"][50:].isna().all()
    assert not out["title"].isin(["nan", "<NA>", "None", "A", "F", "M", "NB"]).any()
    assert out["first"].notna().all()  # produce_nans false: no row is blanked


# --- generators ----------------------------------------------------------------------------------


def test_user_names_are_lower_cased_without_spaces_before_they_are_made_unique():
    first = pd.Series(["Mary Ann", "MARY ANN", None] + ["John"] * 3000)
    last = pd.Series(["Lee", "Lee", "Ray"] + ["Smith"] * 3000, index=first.index)
    random.seed(0)
    np.random.seed(0)
    out = PersonModel.generate_usernames(first, last)
    assert str(out.dtype) == "string" and pd.isna(out[2])
    names = out.dropna()
    assert names.is_unique and names.str.lower().eq(names).all() and not names.str.contains(" ").any()
    assert names[:2].str.startswith("maryann").all()


def test_emails_pair_fresh_user_names_with_the_row_countrys_domain(gb_model):
    model, _ = gb_model
    out = model.generate_emails(pd.Series(["Ann", None, "Bob"]), pd.Series(["Lee", None, "Ray"]),
                                pd.Series(["GB", "GB", "Italy"]))
    assert pd.isna(out[1]) and out[0].split("@")[0].startswith("ann") and out[2].count("@") == 1
    assert PersonModel.check_email(out[0]) and PersonModel.check_email(out[2])


@pytest.mark.parametrize("address, valid", [
    ("ann.lee@mail.example.com", True),
    ("ann@localhost", False),
    ("ann..lee@mail.com", False),
    ('"ann lee"@mail.com', False),
    ("ann@[192.168.0.255]", True),
    ("ann@[192.168.0.256]", False),
    ("", False),
    ("ann@mail.com and more", True),
])
@pytest.mark.parametrize("locales", [["en"], ["en_GB", "fr"], []], ids=["en", "not-en", "none"])
def test_check_email_applies_its_pattern_whatever_the_locales(address, valid, locales):
    assert PersonModel.check_email(address, locales) is valid


@pytest.mark.parametrize("s, locales, name", [(pd.NA, ["en"], "s"), ("a@b.c", ("en",), "locales")])
def test_check_email_checks_its_arguments(s, locales, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        PersonModel.check_email(s, locales)


@pytest.mark.parametrize("bounds, lengths", [
    ((), range(8, 17)),
    ((5, 5), [8]),
    ((0, 0), [8]),
    ((10, 12), range(10, 13)),
], ids=["default", "short", "empty", "range"])
def test_passwords_are_at_least_eight_letters_or_digits(bounds, lengths):
    seen = {len(PersonModel.generate_password(*bounds)) for _ in range(400)}
    assert seen == set(lengths)


def test_passwords_come_from_the_secure_source_not_the_seeded_generators():
    def run():
        random.seed(1)
        np.random.seed(1)
        return [PersonModel.generate_password() for _ in range(5)]
    assert run() != run()
    assert all(re.fullmatch("[A-Za-z0-9]+", p) for p in run())


@pytest.mark.parametrize("bounds, error, text", [
    ((16, 8), ValueError, "pwd_length_min"),
    ((True, 16), TypeError, "Argument 'pwd_length_min'"),
    ((8, 16.0), TypeError, "Argument 'pwd_length_max'"),
    ((np.int64(8), 16), TypeError, "Argument 'pwd_length_min'"),
])
def test_password_bounds_are_checked(bounds, error, text):
    with pytest.raises(error, match=text):
        PersonModel.generate_password(*bounds)


def test_generate_passwords_gives_one_per_row_on_a_fresh_index(gb_model):
    model, _ = gb_model
    out = model.generate_passwords(pd.Series(["a", None, "c"], index=[10, 11, 12]))
    assert str(out.dtype) == "string" and out.index.equals(pd.RangeIndex(3)) and out.notna().all()
    model.pwd_length = (1, 2, 3)
    try:
        with pytest.raises(TypeError, match="at most 2"):
            model.generate_passwords(pd.Series(["a"]))
    finally:
        model.pwd_length = model.config.pwd_length


def test_phone_numbers_fill_each_x_with_a_digit():
    out = PersonModel.generate_phone_numbers(pd.Series([False, True, False], index=[5, 6, 7]))
    assert out.index.equals(pd.RangeIndex(3)) and out[1] is pd.NA
    assert all(re.fullmatch(r"07\d{8}", out[i]) for i in (0, 2))
    assert PersonModel.generate_phone_numbers([False], "+44 X-xx").iloc[0][:6] == "+44 X-"
    with pytest.raises(TypeError, match="Argument 'number_format'"):
        PersonModel.generate_phone_numbers([False], None)


def test_first_names_follow_the_gender_key(gb_model):
    model, _ = gb_model
    out = model.generate_first_names(pd.Series(["M", "F", None, "NB"], index=[10, 11, 12, 13]),
                                     pd.Series(["GB", "GB", "GB", "GB", "GB"]))
    assert out.index.equals(pd.RangeIndex(4))
    assert out[0] in first_names("GB", "M") and out[1] in first_names("GB", "F")
    with pytest.raises(ValueError, match="^Unrecognised gender: X$"):
        model.generate_first_names(pd.Series(["X"]), pd.Series(["GB"]))
    with pytest.raises(TypeError, match="Argument 'country'"):
        model.generate_first_names(pd.Series(["M"]), pd.Series([3]))


def test_values_from_collections_are_drawn_per_key():
    collections = {"F": ["Mrs"], "M": [], "1": ["one"]}
    out = PersonModel.generate_values_from_collections(None, pd.Series(["F", "M", "NB", 1, None], index=list("abcde")),
                                                       collections)
    assert list(out.index) == list("abcde") and out["a"] == "Mrs" and out["d"] == "one"
    assert out[["b", "c", "e"]].isna().all()
    with pytest.raises(TypeError, match="Argument 'collections'"):
        PersonModel.generate_from_collections("F", list(collections.items()))


def test_gender_keys_of_conditions(gb_model):
    model, _ = gb_model
    out = model.map_to_gender_keys(pd.Series(["M", "female", "x?", "NB"], index=[7, 8, 9, 10]),
                                   mapping={"M": "^m$", "F": "^(f|female)$", "NB": "^nb$"})
    assert out.index.equals(pd.RangeIndex(4)) and list(out[[0, 1, 3]]) == ["M", "F", "NB"] and out[2] is pd.NA
    with pytest.raises(TypeError, match="Argument 'mapping'"):
        model.map_to_gender_keys(pd.Series(["M"]), mapping=None)


# --- the stored form ----------------------------------------------------------------------------


def test_a_uniform_hidden_gender_model_comes_back_as_it_was():
    _, meta = person_meta(people(5), firstname="first", lastname="last")
    model = PersonModel(meta, config=PersonModelConfig(genders=["F", "M", "NB"]))
    back = PersonModel.from_dict(model.to_dict())
    assert type(back.hidden_model_gender) is Histogram and back.config.genders == ["F", "M", "NB"]
    assert back.hidden_model_gender._probabilities == pytest.approx({"F": 1 / 3, "M": 1 / 3, "NB": 1 / 3})
    assert "hidden_model_country" not in model.to_dict() and back.hidden_model_country is None
    back.sample(3)  # without a country column the map comes from the locales


@pytest.mark.parametrize("change, error", [
    (lambda d: d.update(config=None), TypeError),
    (lambda d: d.update(config={"no_such_field": 1}), TypeError),
    (lambda d: d.update(hidden_model_gender=None), TypeError),
    (lambda d: d.pop("meta"), KeyError),
], ids=["config-none", "config-field", "hidden-none", "no-meta"])
def test_broken_stored_forms_are_refused(change, error):
    _, meta = person_meta(people(5), gender="gender", firstname="first")
    d = PersonModel(meta).to_dict()
    change(d)
    with pytest.raises(error):
        PersonModel.from_dict(d)


def test_a_stored_form_without_config_gets_a_new_default_one():
    _, meta = person_meta(people(5), gender="gender", firstname="first")
    back = PersonModel.from_dict({"meta": meta.to_dict()})
    assert back.config == PersonModelConfig() and type(back.hidden_model_gender) is GenderModel


def test_the_builder_gives_a_person_its_model():
    frame_meta, _ = person_meta(people(5), gender="gender", firstname="first")
    assert type(ModelFactory()(frame_meta)["person"]) is PersonModel


def test_a_country_without_person_data_warns_each_time_its_map_is_built():
    model, df = country_model(["Andorra"])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model.fit(df)
        model.fit(df)
    assert sum("person provider" in str(w.message) for w in caught) >= 2
