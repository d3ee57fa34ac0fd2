"""The three country tables: sizes, shared invariants, row order and alias placement."""
import re
import unicodedata

import pytest

from orvane.util.locale import cobwin as cobwin_mod
from orvane.util.locale import ferrant as ferrant_mod
from orvane.util.locale import mistrel
from orvane.util.locale.cobwin import cobwin
from orvane.util.locale.ferrant import ferrant
from orvane.util.locale.mistrel import name_to_alpha2

TABLES = {"name_to_alpha2": name_to_alpha2, "ferrant": ferrant, "cobwin": cobwin}
ALIASES = [
    # (alias, code, the key it follows)
    ("iran", "IR", "iran, islamic republic of"),
    ("south korea", "KR", "korea, republic of"),
    ("moldova", "MD", "moldova, republic of"),
    ("russia", "RU", "russian federation"),
    ("turkey", "TR", "türkiye"),
    ("taiwan", "TW", "taiwan, province of china"),
    ("uk", "GB", "united states"),
    ("venezuela", "VE", "venezuela, bolivarian republic of"),
    ("vietnam", "VN", "viet nam"),
]


@pytest.mark.parametrize("module, attr", [(mistrel, "name_to_alpha2"), (ferrant_mod, "ferrant"), (cobwin_mod, "cobwin")])
def test_each_module_holds_its_table_alone(module, attr):
    assert [n for n in vars(module) if not n.startswith("__")] == [attr]


@pytest.mark.parametrize("name, size", [("name_to_alpha2", 258), ("ferrant", 249), ("cobwin", 249)])
def test_tables_map_normalised_keys_onto_the_same_249_codes(name, size):
    table = TABLES[name]
    assert type(table) is dict and len(table) == size
    assert set(table.values()) == set(cobwin.values())
    assert len(set(table.values())) == 249
    assert all(re.fullmatch("[A-Z]{2}", code) for code in table.values())
    for key in table:
        assert key == key.strip().lower() == unicodedata.normalize("NFC", key), key


def test_name_tables_agree_and_alpha3_keys_are_apart():
    shared = name_to_alpha2.keys() & ferrant.keys()
    assert len(shared) == 83
    assert all(name_to_alpha2[k] == ferrant[k] for k in shared)
    assert not cobwin.keys() & (name_to_alpha2.keys() | ferrant.keys())


def test_rows_follow_the_alpha3_order_with_aliases_after_their_keys():
    assert list(cobwin) == sorted(cobwin)
    assert all(re.fullmatch("[a-z]{3}", k) for k in cobwin)
    alias_keys = {alias for alias, _, _ in ALIASES}
    short_names = [k for k in name_to_alpha2 if k not in alias_keys]
    assert [name_to_alpha2[k] for k in short_names] == list(cobwin.values())
    assert list(ferrant.values()) == list(cobwin.values())
    keys = list(name_to_alpha2)
    for alias, code, after in ALIASES:
        assert name_to_alpha2[alias] == code
        assert keys.index(alias) == keys.index(after) + 1


@pytest.mark.parametrize(
    "table, key, code",
    [
        (name_to_alpha2, "united kingdom", "GB"),
        (name_to_alpha2, "syria", "SY"),
        (ferrant, "syrian arab republic", "SY"),
        (ferrant, "united kingdom of great britain and northern ireland", "GB"),
        (ferrant, "aruba", "AW"),  # no official name: the short name stands in
        (name_to_alpha2, "åland islands", "AX"),
        (name_to_alpha2, "curaçao", "CW"),
        (ferrant, "republic of côte d'ivoire", "CI"),
        (cobwin, "gbr", "GB"),
        (cobwin, "ala", "AX"),
    ],
)
def test_known_rows(table, key, code):
    assert table[key] == code


def test_syrian_arab_republic_is_an_official_name_only():
    assert "syrian arab republic" not in name_to_alpha2
