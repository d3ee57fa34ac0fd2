"""Formatted string metadata keeps its pattern through the stored form."""
import pandas as pd
import pytest

from orvane.metadata.value.formatted import FormattedString


def test_pattern_is_kept_and_stored():
    meta = FormattedString("code", pattern="[A-Z]{2}[0-9]{3}").extract(pd.DataFrame({"code": ["AB123", "CD456"]}))
    assert meta.pattern == "[A-Z]{2}[0-9]{3}" and meta.categories == ["AB123", "CD456"]
    assert meta.to_dict()["pattern"] == "[A-Z]{2}[0-9]{3}"


def test_pattern_must_be_text():
    with pytest.raises(TypeError, match=r"^Argument 'pattern' has incorrect type \(expected str, got int\)$"):
        FormattedString("code", pattern=3)
