"""The registry of network classes and the name-scoping decorator."""
import importlib
import subprocess
import sys

import pytest

from orvane._selftest import nn_probe
from orvane.common import module


@pytest.fixture
def registry():
    """The process-wide registry, restored after the test."""
    saved = dict(module.module_registry)
    yield module.module_registry
    module.module_registry.clear()
    module.module_registry.update(saved)


def test_register_and_refuse_a_second_registration(registry):
    class A: ...
    class B: ...

    module.register("net-a", A)
    module.register(name="net-b", module=B)
    assert {k: registry[k] for k in ("net-a", "net-b")} == {"net-a": A, "net-b": B}
    with pytest.raises(AssertionError) as err:
        module.register("net-a", B)
    assert err.value.args == () and registry["net-a"] is A
    with pytest.raises(KeyError):
        registry["never"]


def test_without_assertions_a_second_registration_replaces():
    code = ("from orvane.common import module as m\n"
            "m.register('n', 1); m.register('n', 2); print(m.module_registry['n'])")
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                         env={"PYTHONPATH": ":".join(sys.path)}, check=True)
    assert out.stdout.strip() == "2"


class Layer:
    def __init__(self, name):
        self._name = name

    @module.tensorflow_name_scoped
    def call(self, x, *, twice=False):
        """Returns the scope it ran in."""
        return (nn_probe.current_scope(), x * 2 if twice else x)

    @module.tensorflow_name_scoped
    def fail(self):
        raise ValueError("inside")


def test_scope_follows_the_object_name():
    assert Layer("encoder").call(3) == ("encoder.call", 3)
    layer = Layer("decoder")
    assert layer.call(3, twice=True) == ("decoder.call", 6)
    layer._name = "my layer"
    assert layer.call(1)[0] == "my_layer.call"


def test_wrapper_presents_the_method():
    assert Layer.call.__name__ == "call" and Layer.call.__doc__ == "Returns the scope it ran in."
    assert Layer.call.__wrapped__.__name__ == "call"
    assert Layer.__dict__["call"](Layer("x"), 1) == ("x.call", 1)


def test_an_exception_leaves_no_scope_open():
    layer = Layer("l")
    with pytest.raises(ValueError, match="^inside$"):
        layer.fail()
    assert nn_probe.current_scope() == ""
    assert layer.call(0)[0] == "l.call"


def test_missing_name_fails_before_the_method_runs():
    class Nameless:
        ran = False

        @module.tensorflow_name_scoped
        def call(self):
            Nameless.ran = True

    with pytest.raises(AttributeError):
        Nameless().call()
    assert not Nameless.ran
