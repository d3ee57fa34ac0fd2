"""The class patterns every plug-in module follows: Python-level classes built in C++ (bases in
other modules, hooks honoured, equality by state, pickling through the restricted unpickler),
configuration records, and native classes holding libtorch modules."""
import collections.abc
import dataclasses
import enum
import io
import os
import pickle

import numpy as np
import pytest
import torch

from orvane._selftest import native_layer, pattern_base, pattern_derived

Shape = pattern_base.Shape
Square = pattern_derived.Square


class Circle(Shape):
    def hook(self):
        return f"circle of radius {self.size}"


def test_python_level_class_is_a_real_mapping():
    s = Shape("s", 2)
    s.add("edge", 1)
    s.add("corner", 2)
    assert isinstance(s, collections.abc.Mapping)
    assert list(s) == ["edge", "corner"] and len(s) == 2 and s["corner"] == 2
    assert dict(s.items()) == {"edge": 1, "corner": 2}
    assert s.get("missing") is None
    with pytest.raises(KeyError):
        s["missing"]
    assert type(Shape).__name__ == "ABCMeta"
    assert Shape.__module__ == "orvane._selftest.pattern_base" and Shape.__qualname__ == "Shape"


def test_constructor_checks_types_and_arity():
    with pytest.raises(TypeError, match=r"^Argument 'size' has incorrect type \(expected int, got bool\)$"):
        Shape("s", True)
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got numpy.str_\)$"):
        Shape(np.str_("s"))
    with pytest.raises(TypeError, match=r"^__init__\(\) takes at least 2 positional arguments \(1 given\)$"):
        Shape()
    with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
        Shape("s", colour="red")


def test_derived_class_in_another_module_extends_the_base():
    sq = Square("sq", side=3)
    assert isinstance(sq, Shape)
    assert sq.size == 3 and sq.area == 9 and sq.tags == []
    assert sq.describe() == "sq: square of side 3"
    with pytest.raises(pattern_base.ShapeError, match="side must be positive, got 0"):
        Square("bad", 0)
    # The derived list extends the base's: tags stays a parameter of the derived class.
    assert Square("t", 2, ["x"]).tags == ["x"]
    with pytest.raises(TypeError, match="unexpected keyword argument 'size'"):
        Square("sq", size=2)


def test_super_reaches_the_defining_class_of_a_method_whatever_the_subclass():
    # A Python subclass of the derived class: the derived __init__ still calls its own base.
    class Tiled(Square):
        def __init__(self, name):
            super().__init__(name, side=4)
    t = Tiled("t")
    assert t.size == 4 and isinstance(t, Shape)


def test_python_override_of_a_hook_is_called_by_the_base_method():
    assert Circle("c", 4).describe() == "c: circle of radius 4"


def test_abstract_hook_raises_bare_not_implemented():
    with pytest.raises(NotImplementedError) as err:
        Shape("s").describe()
    assert err.value.args == ()


def test_properties_class_and_static_methods():
    s = Shape("s")
    assert s.area is None and s.label is None
    s.label = "tag"
    assert s.label == "tag"
    with pytest.raises(TypeError, match="Argument 'label'"):
        s.label = 3
    made = Circle.from_dict({"name": "c", "size": 2})
    assert type(made) is Circle and made.size == 2
    assert Shape.unit() == "cm" and Shape("x").unit() == "cm"


def test_equality_is_by_type_and_state():
    a, b = Square("sq", 2), Square("sq", 2)
    assert a == b
    b.add("part", np.array([1.0, np.nan]))
    assert a != b
    a.add("part", np.array([1.0, np.nan]))
    assert a == b
    assert Square("sq", 2) != Shape("sq", size=2)
    with pytest.raises(TypeError, match="unhashable"):
        hash(a)


def test_enum_subclass_with_methods():
    kind = pattern_base.ShapeKind
    assert issubclass(kind, enum.Enum)
    assert [m.name for m in kind] == ["CIRCLE", "SQUARE"]
    assert kind(2) is kind.SQUARE and kind.SQUARE.label() == "square"


def test_configuration_record_has_dataclass_semantics():
    Config = pattern_base.DemoConfig
    assert dataclasses.is_dataclass(Config)
    c = Config(size=5)
    assert vars(c) == {"name": "demo", "size": 5, "tags": []}
    assert c.double_size == 10
    c.tags.append("x")
    assert Config().tags == []  # a mutable default is never shared
    assert Config(size=5) == Config(size=5) and Config() != c
    assert repr(Config()) == "DemoConfig(name='demo', size=3, tags=[])"


@pytest.mark.parametrize(
    "make",
    [lambda: Shape("s", 2, ["a"]), lambda: Square("sq", 4), lambda: pattern_base.DemoConfig(size=7),
     lambda: pattern_base.ShapeKind.SQUARE],
    ids=["base", "derived", "record", "enum"],
)
def test_pickle_round_trip_through_restricted_loads(make):
    obj = make()
    if isinstance(obj, Shape):
        obj.add("edge", np.arange(3.0))
    restored = pattern_base.loads(pattern_base.dumps(obj))
    assert type(restored) is type(obj) and restored == obj


class _Exploit:
    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (os.system, (f"touch {self.path}",))


@pytest.mark.parametrize("protocol", [0, 2, 4])
def test_restricted_loads_refuses_callables_outside_the_allow_list(tmp_path, protocol):
    marker = tmp_path / "ran"
    payload = pickle.dumps(_Exploit(marker), protocol=protocol)
    with pytest.raises(pickle.UnpicklingError, match=r"refused to load 'posix\.system'"):
        pattern_base.loads(payload)
    assert not marker.exists()


def test_restricted_loads_refuses_classes_not_of_the_library():
    with pytest.raises(pickle.UnpicklingError, match="test_patterns.Circle"):
        pattern_base.loads(pickle.dumps(Circle("c", 1)))


def test_tensor_crosses_both_ways():
    t = native_layer.make_tensor()
    assert isinstance(t, torch.Tensor) and t.shape == (2, 3) and t.dtype == torch.float32
    back = native_layer.scale(t, 2.0)
    assert torch.equal(back, t * 2)
    with pytest.raises(TypeError, match=r"expected torch.Tensor, got numpy.ndarray"):
        native_layer.scale(np.zeros(3), 1.0)


@pytest.mark.parametrize("factor, got", [(2, "int"), (True, "bool"), (np.float64(2.0), "numpy.float64"), (None, "NoneType")])
def test_native_function_checks_a_number_as_the_library_does(factor, got):
    # pybind11 would have turned each of these into a double without a word.
    t = native_layer.make_tensor()
    with pytest.raises(TypeError) as err:
        native_layer.scale(t, factor)
    assert str(err.value) == f"Argument 'factor' has incorrect type (expected float, got {got})"


class RecordingModel(native_layer.TinyModel):
    def __init__(self, *args):
        super().__init__(*args)
        self.seen = []

    def on_epoch_end(self, epoch, loss):
        self.seen.append((epoch, loss))


def test_native_training_releases_the_gil_and_calls_python_hook_per_epoch():
    torch.manual_seed(0)
    x = torch.randn(64, 3)
    y = x @ torch.tensor([[1.0], [-2.0], [0.5]])
    model = RecordingModel(3, 1)
    start = torch.mean((model.call(x) - y) ** 2).item()
    result = model.fit(x, y, epochs=3, steps=20)
    assert result["gil_held_in_loop"] is False
    assert [e for e, _ in model.seen] == [0, 1, 2]
    assert result["loss"] < start / 10


def test_native_class_checks_arguments():
    with pytest.raises(TypeError, match=r"Argument 'in_size' has incorrect type \(expected int, got bool\)"):
        native_layer.TinyModel(True, 1)


def test_native_weights_and_pickle_round_trip():
    torch.manual_seed(1)
    model = native_layer.TinyModel(4, 2)
    model.note = "kept"
    other = native_layer.TinyModel(4, 2)
    other.set_weights(model.get_weights())
    for a, b in zip(model.get_weights(), other.get_weights()):
        assert np.array_equal(a, b)
    restored = pattern_base.loads(pickle.dumps(model))
    assert restored.note == "kept"
    x = torch.randn(5, 4)
    assert torch.equal(restored.call(x), model.call(x))


def test_restricted_loads_gives_getattr_for_enum_members_only():
    class Sneaky:
        def __reduce__(self):
            return (getattr, (pattern_base.Shape, "__subclasses__"))

    with pytest.raises(pickle.UnpicklingError, match="is not an enum member"):
        pattern_base.loads(pickle.dumps(Sneaky()))
