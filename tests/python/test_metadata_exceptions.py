import pickle

import pytest

from orvane.metadata import exceptions

NAMES = [
    "MetaNotExtractedError",
    "UnknownDateFormatError",
    "UnknownIndexMetaError",
    "UnsupportedDtypeError",
    "ExtractionError",
]


@pytest.mark.parametrize("name", NAMES)
def test_exception_is_a_python_exception_type_of_its_module(name):
    cls = getattr(exceptions, name)
    assert issubclass(cls, Exception)
    assert cls.__module__ == "orvane.metadata.exceptions" and cls.__qualname__ == name
    assert cls.__doc__ and "\n" not in cls.__doc__


@pytest.mark.parametrize("name", NAMES)
def test_exception_carries_one_message_or_none(name):
    cls = getattr(exceptions, name)
    with pytest.raises(cls) as err:
        raise cls("Meta for x has not been extracted.")
    assert str(err.value) == "Meta for x has not been extracted."
    assert str(cls()) == ""
    again = pickle.loads(pickle.dumps(cls("m")))
    assert type(again) is cls and again.args == ("m",)
