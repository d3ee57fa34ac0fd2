"""The configuration records: named fields with defaults, built empty or by name, whose field
dictionary feeds back as named arguments."""
import dataclasses

import pytest

from orvane.config import ContinuousConfig, DecomposedContinuousConfig


@pytest.mark.parametrize(
    "record, fields",
    [
        (ContinuousConfig, {"continuous_weight": 1.0}),
        (DecomposedContinuousConfig, {"continuous_weight": 1.0, "low_freq_weight": 1.0, "high_freq_weight": 1.0}),
    ],
)
def test_records_round_trip_through_their_field_dictionary(record, fields):
    assert dataclasses.is_dataclass(record)
    assert vars(record()) == fields
    changed = record(**{name: 2.5 for name in fields})
    assert record(**vars(changed)) == changed
    assert record.__module__ == "orvane.config"
    with pytest.raises(TypeError, match="unexpected keyword argument 'size'"):
        record(size=1)
