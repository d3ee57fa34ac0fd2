"""The hashing mask: keyed HMAC-SHA256 of each text; the key stays out of every text form."""
import hashlib
import hmac

import numpy as np
import pandas as pd
import pytest

from orvane.privacy.masking.hashing import HashingMask
from orvane.transformer.base import NonInvertibleTransformError

KEY = "00112233445566778899aabbccddeeff"


def test_hashes_are_hmac_sha256_of_the_utf8_text_and_missing_values_stay(shared_frame):
    df = shared_frame("taxis.csv")
    zones = df["pickup_zone"].copy()
    HashingMask("pickup_zone", KEY).transform(df)
    key = bytes.fromhex(KEY)
    expected = [None if pd.isna(z) else hmac.new(key, z.encode(), hashlib.sha256).hexdigest() for z in zones]
    assert df["pickup_zone"].tolist() == expected and zones.isna().any()


def test_default_keys_are_fresh_secure_and_hidden():
    a, b = HashingMask("s"), HashingMask("s")
    ka = a.to_dict()["key"]
    assert len(ka) == 64 and ka != b.to_dict()["key"]
    assert ka not in repr(a) and repr(a) == 'HashingMask(name="s")'
    df1, df2 = pd.DataFrame({"s": ["x", "ü"]}), pd.DataFrame({"s": ["x", "ü"]})
    a.transform(df1)
    HashingMask.from_dict(a.to_dict()).transform(df2)
    pd.testing.assert_frame_equal(df1, df2)


@pytest.mark.parametrize("key,error", [(b"00", TypeError), ("abc", ValueError), ("zz", ValueError), ("", ValueError)])
def test_bad_keys_are_refused_without_showing_them(key, error):
    with pytest.raises(error) as e:
        HashingMask("s", key)
    assert "zz" not in str(e.value) and "abc" not in str(e.value)


def test_stored_form_and_inverse():
    d = HashingMask("s", KEY).to_dict()
    assert d == {"__class__": "HashingMask", "name": "s", "key": KEY}
    with pytest.raises(KeyError):
        HashingMask.from_dict({"key": KEY})
    df = pd.DataFrame({"s": ["a"]})
    with pytest.raises(NonInvertibleTransformError):
        HashingMask("s", KEY).inverse_transform(df)
    assert df["s"].tolist() == ["a"]
