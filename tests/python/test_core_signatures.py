"""Every public function, method and class of the package shows its parameters to
inspect.signature and help(), with their names, defaults, `/` and `*`."""
import functools
import importlib
import inspect
import math
import pkgutil
import pydoc
import re

import pandas as pd
import pytest

import orvane
from orvane._selftest import core_probe

PACKAGES = ("orvane", "orvane_insight", "pruvet")


@functools.lru_cache(maxsize=None)
def public_modules():
    """Every public module of the packages, imported (private ones and the shared libraries left out)."""
    modules = []
    for name in PACKAGES:
        package = importlib.import_module(name)
        modules.append(package)
        for info in pkgutil.walk_packages(getattr(package, "__path__", []), name + "."):
            leaf = info.name.rsplit(".", 1)[-1]
            if "._" in info.name or leaf.startswith("liborvane"):
                continue
            modules.append(importlib.import_module(info.name))
    return tuple(modules)


def public_callables():
    """(label, callable) for each public function of a module and each public method, class
    method, static method, property accessor and constructor of a class a module defines."""
    for module in public_modules():
        for name, value in sorted(vars(module).items()):
            if name.startswith("_") or getattr(value, "__module__", None) != module.__name__:
                continue
            label = f"{module.__name__}.{name}"
            if inspect.isbuiltin(value) or inspect.isfunction(value):
                yield label, value
            elif isinstance(value, type):
                if constructible(value):
                    yield label, value
                yield from class_callables(label, value)


def constructible(cls):
    """Whether the class has a constructor of the library's (exceptions take Python's, and a native
    class made only by the library has pybind11's slot, which refuses every call)."""
    return not issubclass(cls, BaseException) and not isinstance(cls.__init__, SLOT)


SLOT = type(object.__init__)


def class_callables(label, cls):
    for name, entry in vars(cls).items():
        if name.startswith("_") and name not in ("__init__", "__new__", "__call__"):
            continue
        if isinstance(entry, SLOT):
            continue
        if isinstance(entry, property):
            for part in ("fget", "fset"):
                accessor = getattr(entry, part)
                if accessor is not None:
                    yield f"{label}.{name}.{part}", accessor
        elif isinstance(entry, (staticmethod, classmethod)) or callable(entry):
            if not isinstance(entry, type):
                yield f"{label}.{name}", getattr(cls, name)


def test_every_public_callable_shows_its_parameters():
    unreadable, unnamed, seen = [], [], set()
    for label, fn in public_callables():
        seen.add(label)
        try:
            signature = inspect.signature(fn)
        except (TypeError, ValueError) as err:
            unreadable.append(f"{label}: {err}")
            continue
        # pybind11's names for arguments bound without one.
        if any(re.fullmatch(r"arg\d+", p) for p in signature.parameters):
            unnamed.append(f"{label}{signature}")
    # The walk reaches the library's methods (an empty walk would pass the checks below).
    assert {"orvane.complex.tarsk.TarskSynthesizer.learn", "orvane.metadata.factory.MetaExtractor.extract"} <= seen
    assert unreadable == []
    assert unnamed == []


def test_class_signature_names_the_constructor_parameters():
    # A constructor with a parameter list names them in __init_params__; the class's signature
    # shows the same names in the same order.
    wrong, checked = [], set()
    for module in public_modules():
        for value in vars(module).values():
            if not isinstance(value, type) or value.__module__ != module.__name__:
                continue
            names = vars(value).get("__init_params__")
            if names:
                checked.add(value.__name__)
            if names and tuple(inspect.signature(value).parameters) != names:
                wrong.append(f"{value.__qualname__}{inspect.signature(value)} {names}")
    assert "TarskSynthesizer" in checked
    assert wrong == []


def native_engine_call():
    from orvane.common.generative.tarsk import TarskEngine

    return TarskEngine.__call__


@pytest.mark.parametrize(
    "get, expected",
    [
        (lambda: orvane.TarskSynthesizer.learn, "(self, df_train, num_iterations=None, callbacks=None, verbose=1)"),
        (lambda: orvane.TarskSynthesizer.__init__, "(self, df_meta, config=None, type_overrides=None)"),
        (lambda: orvane.TarskSynthesizer, "(df_meta, config=None, type_overrides=None)"),
        (lambda: orvane.TarskSynthesizer.import_model, "(fp)"),
        (lambda: orvane.MetaExtractor.extract,
         "(df, config=None, annotations=None, type_overrides=None, associations=None, id_index=None, "
         "time_index=None, name='df')"),
        (lambda: orvane.DataFrameMeta.from_dict, "(d)"),
        (lambda: orvane.DataFrameMeta.__getitem__, "(self, key, /)"),
        (lambda: orvane.DataFrameMeta.children.fset, "(self, value)"),
        (lambda: importlib.import_module("orvane.insight.latent").latent_dimension_usage,
         "(df_latent, usage_type='mean')"),
        (lambda: importlib.import_module("orvane.testing.plotting.series").plot_series, "(sr, ax=None, **kwargs)"),
        (lambda: importlib.import_module("orvane.common.optimizers.privacy").compute_rdp,
         "(q, noise_multiplier, steps, orders)"),
        (native_engine_call, "(self, inputs, deterministic=False)"),
    ],
    ids=["method", "constructor", "class", "class-method", "static-method", "record-class-method", "slot",
         "property-setter", "module-function", "module-function-keywords", "pybind11-function",
         "native-method"],
)
def test_known_signatures(get, expected):
    assert str(inspect.signature(get())) == expected


@pytest.fixture(scope="module")
def meta():
    return orvane.MetaExtractor.extract(pd.DataFrame({"x": [1.0, 2.0, None], "y": ["a", "b", "a"]}))


@pytest.mark.parametrize(
    "get, expected",
    [
        (lambda meta: meta.to_dict, "()"),
        (lambda meta: meta.extract, "(df)"),
        (lambda meta: orvane.MetaExtractor().create_meta,
         "(x, name='df', annotations=None, type_overrides=None, id_index=None, time_index=None)"),
    ],
    ids=["no-parameter", "parameter", "constructed-object"],
)
def test_bound_method_leaves_out_self(meta, get, expected):
    assert str(inspect.signature(get(meta))) == expected


def test_help_shows_parameters_and_summary():
    text = pydoc.render_doc(orvane.TarskSynthesizer, renderer=pydoc.plaintext)
    assert "TarskSynthesizer(df_meta, config=None, type_overrides=None)" in text
    assert "learn(self, df_train, num_iterations=None, callbacks=None, verbose=1)" in text
    assert "import_model(fp)" in text
    assert "arg0" not in text and "\n--\n" not in text
    # The docstrings read as written, without the text signature.
    assert orvane.TarskSynthesizer.__doc__.startswith("Learns a table with a variational engine")
    assert orvane.TarskSynthesizer.synthesize.__doc__ == "Synthesizes num_rows new rows with the learned frame's columns."


def test_defaults_are_the_values_the_function_uses():
    signature = inspect.signature(core_probe.defaults)
    used = core_probe.defaults("r", needed=0)
    bound = signature.bind("r", needed=0)
    bound.apply_defaults()
    shown = dict(bound.arguments)
    # No literal gives these: NaN is written as a sum inspect folds; any other object, and a
    # tuple of one item (inspect drops its comma), as `...`.
    assert math.isnan(shown.pop("nan")) and math.isnan(used.pop("nan"))
    assert shown.pop("other") is Ellipsis and type(used.pop("other")) is object
    assert shown.pop("single") is Ellipsis and used.pop("single") == (1,)
    assert shown == used
    assert shown["inf"] == math.inf and shown["neg_inf"] == -math.inf and shown["raw"] == b"\0b"
    kinds = {name: p.kind for name, p in signature.parameters.items()}
    assert kinds["share"] is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert kinds["flag"] is kinds["needed"] is inspect.Parameter.KEYWORD_ONLY
    assert signature.parameters["needed"].default is inspect.Parameter.empty
