"""Grouping of raw gender values under gender keys by patterns."""
import numpy as np
import pandas as pd
import pytest

from orvane.config import PersonModelConfig
from orvane.util.person import collections_from_mapping

TITLES = {"F": PersonModelConfig().title_female_regex, "M": PersonModelConfig().title_male_regex,
          "NB": PersonModelConfig().title_non_binary_regex}


@pytest.mark.parametrize("value, key", [
    ("Mr", "M"), ("mr.", "M"), ("MR", "M"),
    ("Mrs", "F"), ("mrs.", "F"), ("Ms", "F"), ("MISS", "F"),
    ("Mx", "NB"), ("ind.", "NB"),
    # the full stop is escaped and the patterns are anchored: no other character follows "mr"
    ("mrx", None), ("Mr Smith", None), ("mr\n", None), ("Dr", None),
], ids=repr)
def test_default_title_patterns_match_whole_values_without_regard_to_case(value, key):
    out = collections_from_mapping([value], TITLES, "A")
    found = [k for k, values in out.items() if value in values]
    assert found == ([key] if key else [])


def test_values_matched_by_several_patterns_stand_under_the_ambiguous_key():
    out = collections_from_mapping(["f", "m", "x", "m", None, np.nan, pd.NA],
                                   {"F": "^(f|x)$", "M": "^(m|x)$"}, "A")
    # every key of the mapping, in its order, then the ambiguous key; values once each
    assert out == {"F": ["f"], "M": ["m"], "A": ["x"]}


def test_non_text_values_are_matched_by_their_text_and_kept_as_they_are():
    assert collections_from_mapping([1, 2], {"M": "^1$"}, "A") == {"M": [1], "A": []}


def test_the_mapping_must_be_a_dict():
    with pytest.raises(TypeError, match="Argument 'mapping' has incorrect type"):
        collections_from_mapping(["a"], [("M", "a")], "A")


def test_a_pattern_that_backtracks_without_bound_stops_at_the_time_bound():
    # each choice may take one character or two: 2**34 ways to fail on 69 a's
    slow = "^" + "(?:a|aa)" * 34 + "$"
    with pytest.raises(ValueError, match=r"^The pattern '\^\(\?:a\|aa\).* of the key 'F' takes more than 2.0 s "
                                         r"to match the value 'a{69}'$"):
        collections_from_mapping(["Mr", "a" * 69], {"M": TITLES["M"], "F": slow}, "A")
    # a value it matches quickly is matched as before
    assert collections_from_mapping(["a" * 34], {"F": slow}, "A") == {"F": ["a" * 34], "A": []}
