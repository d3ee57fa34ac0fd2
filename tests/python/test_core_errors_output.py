"""Exceptions raised from C++ and output that Python can capture."""
import logging
import warnings

import pytest

from orvane._selftest import core_probe, pattern_base


@pytest.mark.parametrize(
    "kind, arg, exc, args",
    [("value", "bad value", ValueError, ("bad value",)),
     ("type", "bad type", TypeError, ("bad type",)),
     ("key", "col", KeyError, ("col",)),
     ("key", ("a", 1), KeyError, (("a", 1),)),
     ("assertion", None, AssertionError, ()),
     ("not_implemented", None, NotImplementedError, ())],
    ids=["value", "type", "key", "tuple-key", "assertion-bare", "not-implemented-bare"],
)
def test_raise_helpers_give_python_types_and_arguments(kind, arg, exc, args):
    with pytest.raises(exc) as err:
        core_probe.raise_kind(kind, arg)
    assert type(err.value) is exc
    assert err.value.args == args


@pytest.mark.parametrize(
    "kind, exc, args",
    [("value", ValueError, ("bad",)),
     ("type", TypeError, ("bad",)),
     ("index", IndexError, ("bad",)),
     ("key", KeyError, ("bad",)),
     ("not_implemented", NotImplementedError, ("bad",)),
     ("assertion", AssertionError, ("bad",))],
)
def test_kernel_errors_thrown_without_the_gil_become_python_exceptions(kind, exc, args):
    with pytest.raises(exc) as err:
        core_probe.throw_kernel(kind, "bad")
    assert type(err.value) is exc
    assert err.value.args == args


def test_kernel_error_of_a_library_class_and_bare_kernel_errors():
    from orvane.metadata.exceptions import MetaNotExtractedError
    with pytest.raises(MetaNotExtractedError, match="^not yet$"):
        core_probe.throw_kernel("library", "not yet")
    for kind, exc in [("assertion", AssertionError), ("not_implemented", NotImplementedError)]:
        with pytest.raises(exc) as err:
            core_probe.throw_kernel(kind, "")
        assert err.value.args == ()


def test_library_exception_is_a_python_type_of_its_module():
    err_type = pattern_base.ShapeError
    assert issubclass(err_type, ValueError)
    assert err_type.__module__ == "orvane._selftest.pattern_base"
    assert err_type.__doc__ == "A shape was given a bad value."
    with pytest.raises(err_type, match="^it broke$"):
        pattern_base.fail("it broke")


def test_print_goes_to_current_sys_stdout(capsys):
    core_probe.say("hello")
    core_probe.say("no newline", "")
    assert capsys.readouterr().out == "hello\nno newline"


def test_log_uses_the_named_logger_and_keeps_percent_signs(caplog):
    with caplog.at_level(logging.DEBUG, logger="orvane.demo"):
        core_probe.log("orvane.demo", "warning", "50% done")
        core_probe.log("orvane.demo", "debug", "detail")
    records = [(r.name, r.levelname, r.getMessage()) for r in caplog.records]
    assert records == [("orvane.demo", "WARNING", "50% done"), ("orvane.demo", "DEBUG", "detail")]


def test_warn_uses_warnings_module_and_filters():
    with pytest.warns(RuntimeWarning, match="careful"):
        core_probe.warn("careful", RuntimeWarning)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="stop"):
            core_probe.warn("stop")
