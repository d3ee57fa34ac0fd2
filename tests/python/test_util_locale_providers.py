"""Provider kinds, the multi-locale fake-data object and the provider lookups."""
import enum
import os
import warnings

import faker
import faker.providers
import pytest
from babel import Locale
from faker.config import DEFAULT_LOCALE

from orvane.util.locale import locale as L
from orvane.util.locale import ulvast
from orvane.util.locale.fakers import Faker

KINDS = [
    "ADDRESS", "AUTOMOTIVE", "BARCODE", "COLOR", "COMPANY", "CREDIT_CARD", "CURRENCY", "DATE_TIME",
    "EMOJI", "FILE", "GEO", "INTERNET", "ISBN", "JOB", "LOREM", "MISC", "PASSPORT", "PERSON",
    "PHONE_NUMBER", "PROFILE", "PYTHON", "SBN", "SSN", "USER_AGENT",
]
PERSON = L.Provider.PERSON
FALLBACK = f"No given locale is available for person provider; using the default locale {DEFAULT_LOCALE}."


def messages(record):
    return [str(w.message) for w in record]


@pytest.fixture
def record():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield caught


# --- kinds and their locales ----------------------------------------------------------------------


def test_provider_kinds():
    assert [m.name for m in L.Provider] == KINDS
    assert all(m.value == m.name.lower() for m in L.Provider)
    assert L.Provider is ulvast.Provider and L.valid_locales is ulvast.valid_locales
    assert L.Provider.__bases__ == (enum.Enum,)
    assert L.Provider.USER_AGENT.value == "user_agent"
    assert L.Provider.__doc__ == "Enum for the different types of providers available in Faker."


@pytest.mark.parametrize("kind", [L.Provider.PERSON, L.Provider.COMPANY, L.Provider.EMOJI])
def test_valid_locales_lists_the_locale_packages_once(kind):
    folder = os.path.join(faker.providers.__path__[-1], kind.value)
    expected = sorted(
        n for n in (os.listdir(folder) if os.path.isdir(folder) else [])
        if os.path.isfile(os.path.join(folder, n, "__init__.py"))
    )
    assert L.valid_locales(kind) == expected
    assert L.valid_locales(kind) is L.valid_locales(kind)


def test_valid_locales_refuses_what_is_not_a_kind():
    with pytest.raises(TypeError, match=r"^Argument 'provider_type' has incorrect type \(expected Provider, got str\)$"):
        L.valid_locales("person")


# --- the multi-locale object ----------------------------------------------------------------------

LOCALES = ["de_DE", "fr_FR", "ja_JP"]


def test_default_object_has_one_generator_of_the_default_locale():
    fake = Faker()
    assert fake.locales == [DEFAULT_LOCALE] and len(fake.factories) == 1
    assert isinstance(fake.first_name(), str)


def test_each_locale_gets_a_generator_that_knows_its_country():
    fake = Faker(LOCALES + ["de_DE"])
    assert fake.locales == LOCALES
    assert [g.current_country_code() for g in fake.factories] == ["DE", "FR", "JP"]
    english = Locale("en").territories
    assert [g.current_country() for g in fake.factories] == [english[c] for c in ["DE", "FR", "JP"]]
    assert all(isinstance(g, faker.Generator) for g in fake.factories)


def test_calls_are_served_by_every_generator_and_follow_the_seed():
    fake = Faker(LOCALES)
    faker.Generator.seed(7)
    codes = [fake.current_country_code() for _ in range(600)]
    assert {c: codes.count(c) for c in set(codes)}.keys() == {"DE", "FR", "JP"}
    assert all(120 < codes.count(c) < 280 for c in ["DE", "FR", "JP"])
    faker.Generator.seed(7)
    assert [fake.current_country_code() for _ in range(600)] == codes
    faker.Generator.seed(3)
    names = [fake.last_name() for _ in range(5)]
    faker.Generator.seed(3)
    assert [fake.last_name() for _ in range(5)] == names


@pytest.mark.parametrize(
    "locale, code",
    [("en", "US"), ("en_GB", "GB"), ("tw_GH", "GH")],  # "en" resolves as the library reads it
)
def test_country_of_a_locale(locale, code):
    assert Faker([locale]).factories[0].current_country_code() == code


def test_locale_without_a_country():
    generator = Faker(["ar_AA"]).factories[0]
    for op in (generator.current_country, generator.current_country_code):
        with pytest.raises(ValueError, match=r"^No country is known for locale 'ar_AA'\.$"):
            op()


@pytest.mark.parametrize(
    "args, error, text",
    [
        (("en_GB",), TypeError, "Argument 'locale' has incorrect type (expected list, got str)"),
        (([1],), TypeError, "Argument 'locale' has incorrect type (expected str, got int)"),
        (([],), ValueError, "Faker needs at least one locale; pass None for the default locale."),
        ((["xx_YY"],), ValueError, "Locale 'xx_YY' is not offered by the fake-data library."),
    ],
)
def test_bad_locales(args, error, text):
    with pytest.raises(error) as info:
        Faker(*args)
    assert str(info.value) == text


@pytest.mark.parametrize("name", ["nope", "_factories_x", "__deepcopy__"])
def test_missing_attributes(name):
    fake = Faker(["en_GB"])
    with pytest.raises(AttributeError, match=f"^'Faker' object has no attribute '{name}'$"):
        getattr(fake, name)


# --- get_provider and _validate_locales -----------------------------------------------------------


@pytest.mark.parametrize(
    "locales, flag, expected_locales, expected_warnings",
    [
        (["en_GB", "xx_YY"], False, ["en_GB"], ["Some locales are not available for person provider: {'xx_YY'}"]),
        (["en_GB", "en_GB"], False, ["en_GB"], []),
        (["xx_YY"], False, [DEFAULT_LOCALE],
         ["Some locales are not available for person provider: {'xx_YY'}", FALLBACK]),
        ([], False, [DEFAULT_LOCALE], [FALLBACK]),  # the fall-back is announced even without locales
        ([], True, [DEFAULT_LOCALE], [FALLBACK]),
        (("de_DE", "fr_FR"), True, ["de_DE", "fr_FR"], []),
    ],
)
def test_get_provider(record, locales, flag, expected_locales, expected_warnings):
    provider = L.get_provider(locales, provider_type=PERSON, raise_on_failure=flag)
    assert isinstance(provider, Faker) and provider.locales == expected_locales
    assert messages(record) == expected_warnings
    assert all(w.category is UserWarning for w in record)


def test_get_provider_refuses_unknown_locales_when_asked():
    with pytest.raises(ValueError, match=r"^Locales not recognised: \{'xx_YY'\}$"):
        L.get_provider(["xx_YY"], PERSON, True)
    with pytest.raises(TypeError, match=r"^Argument 'raise_on_failure' has incorrect type \(expected bool, got int\)$"):
        L.get_provider(["en_GB"], PERSON, 1)


def test_validate_locales():
    assert L._validate_locales(["en_GB"], provider_type=PERSON) is None
    with pytest.raises(ValueError) as info:
        L._validate_locales(["xx", "en_GB", "xx"], provider_type=PERSON)
    assert str(info.value) == "Locales not recognised or available: ['xx', 'xx']"


# --- providers per country ------------------------------------------------------------------------


def offered(country, kind):
    return [loc for loc in L.get_locales_from_country(country) if loc in L.valid_locales(kind)]


def test_map_of_locales_and_countries(record):
    found = L.get_country_to_provder_map(["en_GB", "United Kingdom", "de_DE", "en_GB"], PERSON)
    assert list(found) == ["en_GB", "United Kingdom", "de_DE"]
    assert {k: v.locales for k, v in found.items()} == {
        "en_GB": ["en_GB"], "United Kingdom": offered("United Kingdom", PERSON), "de_DE": ["de_DE"],
    }
    assert messages(record) == []


def test_map_checks_country_locales_against_the_kind_asked_for(record):
    company = L.Provider.COMPANY
    person_only = [loc for loc in L.get_locales_from_country("switzerland") if loc not in L.valid_locales(company)]
    assert person_only and offered("switzerland", company), "the case needs a country split between kinds"
    found = L.get_country_to_provder_map(["switzerland"], provider_type=company)
    assert found["switzerland"].locales == offered("switzerland", company)
    # The message shows a set: its order follows the string hashes of the run.
    [message] = messages(record)
    prefix = "Some locales are not available for company provider: "
    assert message.startswith(prefix)
    assert set(message[len(prefix):].strip("{}").replace("'", "").split(", ")) == set(person_only)


def test_map_falls_back_with_a_warning_on_every_call(record):
    assert offered("iceland", PERSON) == [], "the case needs a country without person data"
    for _ in range(2):
        found = L.get_country_to_provder_map(["iceland"], PERSON)
        assert found["iceland"].locales == [DEFAULT_LOCALE]
    assert messages(record).count(FALLBACK) == 2


@pytest.mark.parametrize(
    "entry, error, text",
    [
        ("en_gb", LookupError, "Country name 'en_gb' not recognized."),  # locales match exactly
        (None, TypeError, "Argument 'country' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_map_entry_that_is_neither_locale_nor_country(entry, error, text):
    with pytest.raises(error) as info:
        L.get_country_to_provder_map(["en_GB", entry], PERSON)
    assert str(info.value) == text
