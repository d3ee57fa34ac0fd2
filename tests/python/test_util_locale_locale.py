"""Country texts to codes, codes to locales, and the supported-country reports."""
import pytest
from babel import Locale
from babel.languages import get_official_languages

from orvane.util.locale import locale as L
from orvane.util.locale.cobwin import cobwin


class Text(str):
    pass


@pytest.mark.parametrize(
    "country, code",
    [
        ("United Kingdom", "GB"),
        ("UNITED KINGDOM", "GB"),
        ("  united kingdom \t\n", "GB"),
        ("UK", "GB"),
        ("GbR", "GB"),
        ("United Kingdom Of Great Britain And Northern Ireland", "GB"),
        ("GB", "GB"),  # an alpha-2 code written exactly
        ("a\u030aland islands", "AX"),  # combining ring above
        ("ÅLAND ISLANDS", "AX"),
        ("TÜRKIYE", "TR"),
        ("turkey", "TR"),
        ("republic of türkiye", "TR"),
        ("syria", "SY"),
        ("syrian arab republic", "SY"),
        ("south korea", "KR"),
        ("korea, democratic people's republic of", "KP"),
        ("lao", "LA"),  # the alpha-3 code
        ("czechia", "CZ"),
        ("czech republic", "CZ"),
        ("netherlands", "NL"),
        ("kingdom of the netherlands", "NL"),
        ("usa", "US"),
        (" USA ", "US"),
    ],
)
def test_lookup_country_code(country, code):
    assert L.lookup_country_code(country) == code
    assert L.lookup_country_code(country=country) == code


def test_every_alpha3_code_in_any_case_and_padding():
    for alpha3, code in cobwin.items():
        assert L.lookup_country_code(f" {alpha3.upper()} ") == code


@pytest.mark.parametrize(
    "country",
    ["gb", " GB", "turkiye", "korea", "north korea", "bolivia", "laos", "tanzania", "", "   ", "united"],
)
def test_unrecognised_country_quotes_the_argument_as_passed(country):
    with pytest.raises(LookupError) as info:
        L.lookup_country_code(country)
    assert str(info.value) == f"Country name '{country}' not recognized."


@pytest.mark.parametrize(
    "func, arg",
    [
        ("lookup_country_code", "country"),
        ("get_locales_from_country", "country"),
        ("get_locales_from_code", "code"),
        ("parse_undefined_code", "code"),
    ],
)
@pytest.mark.parametrize("value, type_name", [(None, "NoneType"), (12, "int"), (Text("GB"), "Text")])
def test_text_arguments_are_exactly_str(func, arg, value, type_name):
    with pytest.raises(TypeError) as info:
        getattr(L, func)(value)
    assert str(info.value) == f"Argument '{arg}' has incorrect type (expected str, got {type_name})"


def test_lookup_documentation():
    assert L.lookup_country_code.__doc__.startswith("Get the country code from a country name.")
    assert "LookupError: If the country name is not recognized." in L.lookup_country_code.__doc__


@pytest.mark.parametrize("code", ["GB", "CH", "BE", "IN", "ZA", "nz"])
def test_locales_are_the_official_languages_of_the_territory(code):
    expected = [f"{language}_{code}" for language in get_official_languages(code)]
    assert expected, "the case needs a territory with official languages"
    assert L.get_locales_from_code(code) == expected


@pytest.mark.parametrize("code", ["NZ", "AU"])
def test_english_is_added_last_for_nz_and_au(code):
    found = L.get_locales_from_code(code)
    assert found == [f"{lang}_{code}" for lang in get_official_languages(code)] + [f"en_{code}"]


def test_stable_locales():
    assert L.get_locales_from_code("GB") == ["en_GB"]
    assert "en_nz" not in L.get_locales_from_code("nz")


def test_territory_without_official_language_takes_its_likely_locale():
    codes = [c for c in cobwin.values() if not get_official_languages(c)]
    assert "US" in codes
    for code in codes:
        try:
            parsed = Locale.parse(f"und_{code}")
        except Exception:
            continue
        expected = f"{parsed.language}_{parsed.territory}" if parsed.territory else parsed.language
        assert L.parse_undefined_code(code) == expected
        assert L.get_locales_from_code(code) == [expected]


@pytest.mark.parametrize("code", ["XX", "12", "", "x y"])
def test_codes_babel_rejects(code):
    assert L.parse_undefined_code(code) is None
    with pytest.raises(LookupError) as info:
        L.get_locales_from_code(code)
    assert str(info.value) == f"Could not find a valid locale for country code '{code}'."


def test_locales_from_country():
    assert L.get_locales_from_country("uk") == L.get_locales_from_code("GB")
    assert L.get_locales_from_country(country=" Switzerland ") == L.get_locales_from_code("CH")
    with pytest.raises(LookupError, match=r"^Country name 'atlantis' not recognized\.$"):
        L.get_locales_from_country("atlantis")


def test_country_without_any_locale_names_its_code():
    without = [c for c in cobwin.values() if L.parse_undefined_code(c) is None and not get_official_languages(c)]
    if not without:
        pytest.skip("Babel knows a locale for every territory")
    name = next(k for k, v in L.name_to_alpha2.items() if v == without[0])
    with pytest.raises(LookupError) as info:
        L.get_locales_from_country(name)
    assert str(info.value) == f"Could not find a valid locale for country code '{without[0]}'."


# --- supported countries --------------------------------------------------------------------------


def reference(candidates, locales_of, provider_type):
    offered = L.valid_locales(provider_type)
    out = {}
    for entry in candidates:
        try:
            kept = [loc for loc in locales_of(entry) if loc in offered]
        except LookupError:
            continue
        if kept:
            out[entry] = kept
    return out


@pytest.fixture(scope="module")
def person_names():
    return L.get_supported_country_names(L.Provider.PERSON)


@pytest.fixture(scope="module")
def person_codes():
    return L.get_supported_country_codes(provider_type=L.Provider.PERSON)


def test_supported_names_match_the_lookups(person_names):
    candidates = list(L.name_to_alpha2) + list(L.ferrant)
    expected = reference(candidates, L.get_locales_from_country, L.Provider.PERSON)
    assert list(person_names.items()) == list(expected.items())
    assert person_names["united kingdom"] == person_names["uk"] == ["en_GB"]
    assert all(key == key.lower() for key in person_names)


def test_supported_codes_match_the_lookups(person_codes):
    candidates = list(L.name_to_alpha2.values()) + list(L.ferrant.values())
    expected = reference(candidates, L.get_locales_from_code, L.Provider.PERSON)
    assert list(person_codes.items()) == list(expected.items())
    assert person_codes["GB"] == ["en_GB"]


def test_kind_without_locales_supports_nothing():
    assert L.valid_locales(L.Provider.EMOJI) == []  # the installed library has no such kind
    assert L.get_supported_country_names(L.Provider.EMOJI) == {}
    assert L.get_supported_country_codes(L.Provider.EMOJI) == {}
