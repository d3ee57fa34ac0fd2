"""CompanyModel: company names, legal suffixes, countries and full names from the fake-data
providers of the annotation's locales or of each row's country; the base names without legal
forms."""
import importlib
import warnings

import numpy as np
import pandas as pd
import pytest
import torch
from faker import Factory

from orvane.complex.tarsk import TarskSynthesizer
from orvane.config import CompanyLabels, TarskConfig
from orvane.metadata.factory import MetaExtractor
from orvane.metadata.value.annotation import Company
from orvane.model.exceptions import ModelNotFittedError
from orvane.model.models.company import CompanyModel, basename, basenames

LOCALES = ["en_US", "de_DE", "fr_FR"]
COUNTRY = {"en_US": "United States", "de_DE": "Germany", "fr_FR": "France", "it_IT": "Italy"}
# Suffixes of the fake-data library that are no legal form.
NOT_LEGAL = {"and Sons", "Group", "et Fils", "e figli"}
ALL_LABELS = CompanyLabels(name="co", suffix="suf", country="cc", full_name="full")


def suffixes(locale):
    return set(importlib.import_module(f"faker.providers.company.{locale}").Provider.company_suffixes)


def member_frame(model, sampled):
    """The member columns of a sample, unfolded from the annotation's column."""
    model.meta.convert_df_for_children(sampled)
    return sampled


@pytest.fixture(scope="module")
def fake_companies():
    """600 companies of the three locales, with missing countries and a missing share per column."""
    gens = {locale: Factory.create(locale) for locale in LOCALES}
    rows = []
    for i in range(600):
        locale = LOCALES[i % 3]
        g = gens[locale]
        rows.append({"co": basename(g.company()), "suf": g.company_suffix(), "cc": COUNTRY[locale], "full": g.company()})
    df = pd.DataFrame(rows)
    df.loc[df.index % 5 == 0, ["co", "suf", "cc", "full"]] = None  # a fifth of the companies missing
    df.loc[df.index % 5 == 1, "suf"] = None  # and a further fifth of the suffixes
    return df


def company(labels=ALL_LABELS, locales=None, name="company"):
    return CompanyModel(Company(name, labels=labels, locales=locales))


@pytest.mark.parametrize("labels, locales, conditional, expected", [
    (ALL_LABELS, ["de_DE", "fr_FR"], False, ["de_DE", "fr_FR"]),
    (CompanyLabels(name="co"), None, False, ["en_US"]),
    (ALL_LABELS, None, True, None),
    (ALL_LABELS, [], False, []),
], ids=["own-locales-beat-country", "default-locale", "country-label", "empty-locales"])
def test_the_mode_is_fixed_by_locales_and_the_country_label(labels, locales, conditional, expected):
    model = company(labels, locales)
    assert model._conditional_generation is conditional and model.locales == expected
    assert model.country_provider_map == {}


def test_a_locale_without_companies_is_refused():
    with pytest.raises(ValueError, match=r"^Locales not recognised or available: \['xx_XX'\]$"):
        company(locales=["en_US", "xx_XX"])


@pytest.mark.parametrize("text, base", [
    ("Smith Inc", "Smith"),
    ("Acme, Inc.", "Acme"),
    ("Acme Ltd, Inc", "Acme"),  # repeatedly, commas between
    ("Dupont S.A.R.L.", "Dupont"),  # dots and case do not count
    ("Dupont sarl", "Dupont"),
    ("Müller GmbH & Co. KG", "Müller"),  # longest first
    ("Wagner e.G.", "Wagner"),
    ("Kovács és társa Kft.", "Kovács és társa"),
    ("Silva - ME", "Silva"),
    ("Novak s.r.o. ", "Novak"),
    ("ИВАНОВ ЕООД", "ИВАНОВ"),  # Cyrillic case folds
    ("北京科技有限公司", "北京科技"),  # no word boundary in Chinese
    ("株式会社山田", "株式会社山田"),  # prefix forms stay
    ("ООО «Иванов»", "ООО «Иванов»"),
    ("(주) 김이", "(주) 김이"),
    ("Smith and Sons", "Smith and Sons"),  # no legal forms
    ("Rossi Group", "Rossi Group"),
    ("Martin et Fils", "Martin et Fils"),
    ("GmbH", "GmbH"),  # never the whole text
    ("Fooinc", "Fooinc"),  # a term only after a word boundary
    ("Bag", "Bag"),
    ("", ""),
])
def test_basename_strips_trailing_legal_forms(text, base):
    assert basename(text) == base


def test_basenames_keep_the_series_and_its_missing_values():
    s = pd.Series(["A Inc", None, "B GmbH", np.nan, "A Inc"], index=[5, 6, 7, 8, 9], name="x")
    out = basenames(s)
    assert out.index.equals(s.index) and out.name == "x"
    assert out.tolist()[:3] == ["A", None, "B"] and out.iloc[4] == "A" and out.isna().tolist()[1::2] == [True, True]
    assert list(basenames(["C SARL"])) == ["C"]
    with pytest.raises(TypeError):
        basename(3)


@pytest.mark.parametrize("locale", LOCALES)
def test_fake_names_with_a_legal_suffix_lose_it(locale):
    g = Factory.create(locale)
    for suffix in sorted(suffixes(locale)):
        name = g.last_name()
        expected = f"{name} {suffix}" if suffix in NOT_LEGAL else name
        assert basename(f"{name} {suffix}") == expected
    bases = basenames([g.company() for _ in range(500)])
    assert all(basename(b) == b for b in bases)


def fitted(df, labels=ALL_LABELS, locales=None):
    model = company(labels, locales)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return model.fit(df)


def test_plain_mode_rows_fit_their_locale(fake_companies):
    model = fitted(fake_companies, locales=LOCALES)
    np.random.seed(4)
    out = member_frame(model, model.sample(900, produce_nans=False))
    assert list(out.columns) == ["co", "suf", "cc", "full"] and len(out) == 900
    locale_of = {c: loc for loc, c in COUNTRY.items()}
    assert set(out["cc"]) == {COUNTRY[loc] for loc in LOCALES}
    for row in out.itertuples():
        assert row.suf in suffixes(locale_of[row.cc])
        assert basename(row.co) == row.co and row.full == f"{row.co} {row.suf}"
    shares = out["cc"].value_counts(normalize=True)
    assert shares.between(0.25, 0.42).all()


def test_plain_mode_keeps_the_missing_shares(fake_companies):
    model = fitted(fake_companies, locales=LOCALES)
    np.random.seed(5)
    out = member_frame(model, model.sample(6000))
    lead = out["co"].isna()
    assert abs(lead.mean() - 0.2) < 0.03
    assert out.loc[lead, ["suf", "cc", "full"]].isna().all().all()
    # the suffix's own share, 0.4, topped up by its difference over the whole column
    assert abs(out["suf"].isna().mean() - (0.2 + 0.8 * 0.2)) < 0.03
    assert out.loc[~lead, "cc"].notna().all()


def test_conditional_mode_serves_each_row_from_its_country(fake_companies):
    model = fitted(fake_companies)
    assert model._conditional_generation and list(model.country_provider_map) == ["Germany", "France", "United States"]
    conditions = pd.DataFrame({"cc": ["France", None, "Germany", "Italy", "United States"] * 40,
                               "other": range(200)}, index=range(100, 300))
    before = conditions.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = model._sample_conditional(conditions)
    pd.testing.assert_frame_equal(conditions, before)
    assert out.index.equals(conditions.index) and list(out.columns) == ["cc", "other", "co", "suf", "full"]
    locale_of = {c: loc for loc, c in COUNTRY.items()}
    for row in out.itertuples():
        if row.cc is None:
            assert row.co is None and row.suf is None and row.full is None
            continue
        assert row.suf in suffixes(locale_of[row.cc]) and basename(row.co) == row.co
        assert row.full == f"{row.co} {row.suf}"
    assert "Italy" in model.country_provider_map  # an unseen country gets its provider once


@pytest.fixture(scope="module")
def patchy_companies():
    """3,000 companies of three countries, a fifth of every member column missing, each column on
    rows of its own."""
    rng = np.random.default_rng(0)
    n = 3000
    names = np.array([f"Company {i}" for i in range(n)], dtype=object)
    suffix = rng.choice(np.array(["Inc", "SA", "GmbH"], dtype=object), n)
    df = pd.DataFrame({"co": names, "suf": suffix, "cc": np.array(list(COUNTRY.values())[:3], dtype=object)[np.arange(n) % 3],
                       "full": names + " " + suffix})
    for column in df:
        df.loc[rng.random(n) < 0.2, column] = None
    return df


@pytest.mark.parametrize("conditional", [False, True], ids=["plain", "conditional"])
def test_sampling_keeps_the_fitted_missing_shares(patchy_companies, conditional):
    df = patchy_companies
    model = fitted(df, locales=None if conditional else LOCALES)
    np.random.seed(6)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sampled = model.sample(conditions=df[["cc"]]) if conditional else model.sample(len(df))
    out = member_frame(model, sampled)
    for child in model.meta.children:
        assert abs(out[child.name].isna().mean() - child.nan_freq) < 0.03, child.name
    if conditional:  # every given country comes back as given
        assert (out["cc"].isna() == df["cc"].isna()).all() and (out["cc"].dropna() == df["cc"].dropna()).all()


def test_the_tabular_synthesizer_keeps_the_company_missing_shares(patchy_companies):
    """The deep engine learns the country with its missing share; the company model then serves
    the rows it left without a country as missing rows."""
    df = patchy_companies.assign(x=np.random.default_rng(1).normal(size=len(patchy_companies)))
    meta = MetaExtractor.extract(df, annotations=[Company("company", labels=ALL_LABELS)])
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        np.random.seed(7)
        torch.manual_seed(7)
        synth = TarskSynthesizer(meta, config=TarskConfig(batch_size=64, capacity=32, latent_size=8, num_layers=1))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            synth.learn(df, num_iterations=100, verbose=0)
            out = synth.synthesize(len(df))
    finally:
        torch.set_num_threads(threads)
    # The country's share is the engine's, learned within a few hundredths.
    for column in ("co", "suf", "cc", "full"):
        assert abs(out[column].isna().mean() - df[column].isna().mean()) < 0.05, column


def test_countries_the_locale_lookup_does_not_know_leave_their_rows_empty(fake_companies):
    model = fitted(fake_companies)
    conditions = pd.DataFrame({"cc": ["France", "Atlantis", "", "Atlantis", "Germany"]})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = member_frame(model, model.sample(produce_nans=False, conditions=conditions))
    assert [str(w.message) for w in caught if "locale" in str(w.message)] == [
        "3 rows of the conditions hold a country that names no known locale (['Atlantis', '']): their company "
        "names are left empty."]
    assert out.loc[[1, 2, 3], ["co", "suf", "full"]].isna().all().all()
    assert out.loc[[0, 4], ["co", "suf", "full"]].notna().all().all() and out["cc"].tolist() == conditions["cc"].tolist()
    assert "Atlantis" not in model.country_provider_map


def test_the_unknown_country_warning_stays_short_however_many_countries_it_counts(fake_companies):
    model = fitted(fake_companies)
    conditions = pd.DataFrame({"cc": [f"Nowhere {i:04d}" for i in range(2000)]})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model.sample(produce_nans=False, conditions=conditions)
    [message] = [str(w.message) for w in caught if "locale" in str(w.message)]
    assert message.startswith("2000 rows of the conditions hold a country that names no known locale (['Nowhere 0000'")
    assert message.endswith("): their company names are left empty.") and len(message) < 400


def test_conditional_sample_keeps_missing_countries_missing(fake_companies):
    model = fitted(fake_companies)
    conditions = pd.DataFrame({"cc": ["France", None, "Germany", None]})
    out = member_frame(model, model.sample(4, produce_nans=False, conditions=conditions))
    assert out["cc"].tolist()[::2] == ["France", "Germany"] and out["cc"].isna().tolist() == [False, True, False, True]
    assert out.loc[[1, 3], ["co", "suf", "full"]].isna().all().all()


def test_a_restored_model_samples_conditionally(fake_companies):
    model = fitted(fake_companies)
    back = CompanyModel.from_dict(model.to_dict())
    assert back._conditional_generation and back._fitted
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = back._sample_conditional(pd.DataFrame({"cc": ["Germany"]}))
    assert out["suf"][0] in suffixes("de_DE")


@pytest.mark.parametrize("labels, columns", [
    (CompanyLabels(name="co", full_name="full"), ["co", "full"]),
    (CompanyLabels(full_name="full"), ["full"]),
    (CompanyLabels(country="cc"), ["cc"]),
    (CompanyLabels(), []),
], ids=["name-and-full", "full-only", "country-only", "none"])
def test_plain_mode_columns_follow_the_labels(labels, columns):
    model = company(labels, LOCALES)
    out = model._sample(300)
    assert list(out.columns) == columns and len(out) == (300 if columns else 0)
    all_suffixes = set().union(*map(suffixes, LOCALES))
    if columns == ["co", "full"]:
        assert all(full.startswith(co + " ") and full[len(co) + 1:] in all_suffixes
                   for co, full in zip(out["co"], out["full"]))
    if columns == ["full"]:
        assert any(basename(full) != full for full in out["full"])  # raw texts keep their forms
    assert list(model._sample(0).columns) == columns


def test_sample_checks_its_arguments():
    plain = company(locales=LOCALES)
    conditional = company()
    for n in (True, np.int64(3), 2.0):
        with pytest.raises(TypeError, match="'n'"):
            plain.sample(n)
    with pytest.raises(AssertionError) as e:
        conditional.sample(5)
    assert str(e.value) == (
        "Conditions dataframe is required for conditional generation.\n The 'country'\n            label has been "
        "supplied, therefore the model is expecting to generate company names\n            based on the country "
        "column in the conditions dataframe.")
    with pytest.raises(AssertionError) as e:
        plain.sample()
    assert str(e.value) == ("Conditions dataframe is required for conditional generation. Either provide a\n"
                            "                value for 'n' or a `conditions` dataframe.")
    folded = plain.sample(conditions=pd.DataFrame({"x": range(7)}), produce_nans=False)
    assert list(folded.columns) == ["company"] and len(folded) == 7
    with pytest.raises(ValueError, match="^Country column not found in the conditions dataframe.$"):
        conditional._sample_conditional(pd.DataFrame({"x": [1]}))
    with pytest.raises(ModelNotFittedError):
        conditional._sample_conditional(pd.DataFrame({"cc": ["France"]}))


def test_country_map_keys_are_the_countries_as_written():
    model = company()
    df = pd.DataFrame({"cc": ["France", "Germany", None, "France", "germany"]})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        providers = model.get_country_provider_map(df)
    assert list(providers) == ["France", "Germany", "germany"]
    assert providers["France"].locales == ["fr_FR"] and providers["France"] is not providers["Germany"]
    assert model.country_provider_map == {}
    with pytest.raises(AssertionError, match="^cc column not found in the dataframe"):
        model.get_country_provider_map(pd.DataFrame({"x": [1]}))
    with pytest.raises(AssertionError, match="^'country' label not found"):
        company(CompanyLabels(name="co"), LOCALES).get_country_provider_map(df)


def test_a_failed_fit_keeps_the_previous_map(fake_companies):
    model = fitted(fake_companies)
    before = model.country_provider_map
    with pytest.raises(LookupError, match=r"holds country names of no known locale \(1 of them\): \['Atlantis'\]"):
        model.fit(pd.DataFrame({"co": ["A"], "suf": ["Inc"], "cc": ["Atlantis"], "full": ["A Inc"]}))
    assert model.country_provider_map is before


def test_countries_of_no_known_locale_are_named_with_their_column_before_the_engine_learns(monkeypatch):
    df = pd.DataFrame({"co": ["Shell", "Unilever", "Acme", "Foo"] * 10,
                       "cc": ["Netherlands/ United Kingdom", "Islands", "France", None] * 10, "x": np.arange(40.0)})
    meta = MetaExtractor.extract(df, annotations=[Company("firm", labels=CompanyLabels(name="co", country="cc"))])
    synth = TarskSynthesizer(meta, config=TarskConfig(batch_size=16, capacity=8, latent_size=4, num_layers=1))
    trained = []
    monkeypatch.setattr(synth, "fit_engine", lambda *a, **k: trained.append(1))
    with pytest.raises(LookupError) as refused:
        synth.learn(df, num_iterations=50, verbose=0)
    assert str(refused.value).startswith(
        "Column 'cc' of the company annotation 'firm' holds country names of no known locale (2 of them): "
        "['Netherlands/ United Kingdom', 'Islands']. ")
    assert "leave their country missing" in str(refused.value) and "locales=[...]" in str(refused.value)
    assert trained == []
