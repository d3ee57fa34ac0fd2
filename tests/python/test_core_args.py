"""Exact argument type checks and Python-style binding of (*args, **kwargs)."""
import collections

import numpy as np
import pytest

from orvane._selftest import core_probe


class MyStr(str):
    pass


class MyList(list):
    pass


ARG_MESSAGE = "Argument '{}' has incorrect type (expected {}, got {})"


@pytest.mark.parametrize(
    "value, expected, got",
    [
        (True, "int", "bool"),
        (np.int64(3), "int", "numpy.int64"),
        (3.0, "int", "float"),
        (np.float64(1.5), "float", "numpy.float64"),
        (1, "float", "int"),
        (MyStr("a"), "str", "MyStr"),
        (b"a", "str", "bytes"),
        (collections.OrderedDict(), "dict", "collections.OrderedDict"),
        (MyList(), "list", "MyList"),
        ((1, 2), "list", "tuple"),
        (None, "int", "NoneType"),
    ],
    ids=["bool-int", "numpy-int", "float-int", "numpy-float", "int-float", "str-subclass",
         "bytes-str", "ordered-dict", "list-subclass", "tuple-list", "none-not-allowed"],
)
def test_check_arg_refuses_other_types(value, expected, got):
    with pytest.raises(TypeError) as err:
        core_probe.check_arg(value, "size", expected)
    assert str(err.value) == ARG_MESSAGE.format("size", expected, got)


@pytest.mark.parametrize(
    "value, expected, none_ok",
    [(3, "int", False), (2.5, "float", False), ("a", "str", False), ({}, "dict", False),
     ([], "list", False), (True, "bool", False), (None, "int", True)],
)
def test_check_arg_accepts_exact_types(value, expected, none_ok):
    core_probe.check_arg(value, "v", expected, none_ok)


def test_check_arg_cuts_names_at_200_characters():
    with pytest.raises(TypeError) as err:
        core_probe.check_arg(1, "n" * 300, "str")
    assert str(err.value) == ARG_MESSAGE.format("n" * 200, "str", "int")


def test_check_result_message():
    with pytest.raises(TypeError, match=r"^Expected dict, got list$"):
        core_probe.check_result([], "dict")
    core_probe.check_result(None, "dict", True)


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [((1,), {}, (1, 1, None, False)),
     ((1, 5), {}, (1, 5, None, True)),
     ((), {"a": 1, "b": 2}, (1, 2, None, True)),
     ((1,), {"c": 3}, (1, 1, 3, False))],
)
def test_binding_fills_positions_keywords_and_defaults(args, kwargs, expected):
    assert core_probe.demo(*args, **kwargs) == expected


@pytest.mark.parametrize(
    "call, message",
    [(lambda: core_probe.demo(), "demo() takes at least 1 positional argument (0 given)"),
     (lambda: core_probe.demo(1, 2, 3), "demo() takes at most 2 positional arguments (3 given)"),
     (lambda: core_probe.demo(1, d=2), "demo() got an unexpected keyword argument 'd'"),
     (lambda: core_probe.demo(1, a=2), "demo() got multiple values for keyword argument 'a'"),
     (lambda: core_probe.demo(b=2), "demo() takes at least 1 positional argument (0 given)"),
     # A method counts self among its positional arguments.
     (lambda: core_probe.method(), "method() takes at least 2 positional arguments (1 given)"),
     (lambda: core_probe.method(1, 2, 3), "method() takes at most 3 positional arguments (4 given)"),
     (lambda: core_probe.needs_kw(), "needs_kw() needs keyword-only argument k"),
     (lambda: core_probe.needs_kw(1), "needs_kw() takes exactly 0 positional arguments (1 given)")],
    ids=["missing", "too-many", "unknown-keyword", "repeated", "missing-with-keyword",
         "method-missing", "method-too-many", "keyword-only-missing", "keyword-only-by-position"],
)
def test_binding_errors_use_the_fixed_texts(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_extended_parameter_list_binds_and_forwards_by_name():
    # (a, x, b=1, y=2): "x" inserted after "a", "y" appended; forwarding picks the base's names.
    everything, base, rest = core_probe.extended(10, 20, y=5)
    assert list(everything.items()) == [("a", 10), ("x", 20), ("b", 1), ("y", 5)]
    assert base == {"a": 10, "b": 1}
    assert rest == {"b": 1, "y": 5}
    with pytest.raises(TypeError, match=r"^extended\(\) takes at least 2 positional arguments \(1 given\)$"):
        core_probe.extended(1)
