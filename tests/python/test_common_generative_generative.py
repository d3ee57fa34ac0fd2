"""The generative engine base: the held frame value's variables in the engine's weights, the
cached trainable variables, the stored form and its reading, the stop flag and the abstract steps."""
import numpy as np
import pytest
import torch

from orvane.common.generative.generative import Generative
from orvane.common.values.continuous import ContinuousValue


class Weighted(ContinuousValue):
    """A learned value with two variables, enough to see them in the engine."""

    def __init__(self, name):
        super().__init__(name)
        self.w = torch.nn.Parameter(torch.arange(6.0).reshape(2, 3))
        self.b = torch.nn.Parameter(torch.zeros(3))


def test_stored_form():
    value = Weighted("x")
    d = Generative("engine", value).to_dict()
    assert list(d) == ["config", "weights"]
    assert d["config"] == {"name": "engine", "df_value": value.get_config()}
    assert list(d["config"]) == ["name", "df_value"]
    assert [w.shape for w in d["weights"]] == [(2, 3), (3,)]
    np.testing.assert_array_equal(d["weights"][0], np.arange(6.0).reshape(2, 3))


def test_weights_are_the_frame_values_and_can_be_set():
    value = Weighted("x")
    engine = Generative("engine", value)
    engine.set_weights([np.ones((2, 3), np.float32), np.full(3, 2.0, np.float32)])
    assert torch.equal(value.w.detach(), torch.ones(2, 3))
    with pytest.raises(ValueError):
        engine.set_weights([np.ones((3, 3), np.float32), np.ones(3, np.float32)])


def test_trainable_variables_are_taken_once():
    value = ContinuousValue("x")
    engine = Generative("engine", value)
    first = engine.get_trainable_variables()
    assert first == []
    value.late = torch.nn.Parameter(torch.ones(1))
    assert engine.get_trainable_variables() is first and first == []
    assert len(engine.trainable_variables) == 1
    held = Generative("engine", Weighted("y")).get_trainable_variables()
    assert [tuple(v.shape) for v in held] == [(2, 3), (3,)]


def test_subclass_config_is_stored():
    class Engine(Generative):
        def get_config(self):
            return {"own": 1}

    assert Engine("e", ContinuousValue("x")).to_dict()["config"] == {"own": 1}


def test_stop_flag_and_names():
    engine = Generative("engine", ContinuousValue("x"))
    assert engine.name == engine._name == "engine" and engine.stop_training is False
    engine.stop_training = 1
    assert engine.stop_training is True


@pytest.mark.parametrize("call, error", [
    (lambda e: e.learn({}), NotImplementedError),
    (lambda e: e.synthesize(torch.tensor(3), {}), NotImplementedError),
    (lambda e: e.learn([]), TypeError),
    (lambda e: e.synthesize(3, None), TypeError),
    (lambda e: Generative.from_dict([]), TypeError),
])
def test_abstract_steps_and_argument_checks(call, error):
    with pytest.raises(error) as info:
        call(Generative("engine", ContinuousValue("x")))
    if error is NotImplementedError:
        assert info.value.args == ()


@pytest.mark.parametrize("name", [None, 3, type("Text", (str,), {})("engine")])
def test_name_must_be_text(name):
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        Generative(name, ContinuousValue("x"))


def test_from_dict_reads_what_to_dict_writes():
    frindle = pytest.importorskip("orvane.common.values.frindle")
    value = frindle.DataFrameValue("df", {"x": ContinuousValue("x")})
    engine = Generative.from_dict(Generative("engine", value).to_dict())
    assert type(engine) is Generative and engine.name == "engine"
    assert engine.df_value.get_config() == value.get_config()


def test_from_dict_needs_the_stored_keys():
    with pytest.raises(KeyError, match="config"):
        Generative.from_dict({"name": "engine"})
