"""The learned value base: its neutral behaviour, the stored form and its three readers, and the
lookup of a learned-value class by its plain name."""
import collections
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import torch

from orvane.common.transformations.rillow import GaussianTransformation
from orvane.common.values.value import Mean, TensorSpec, Value


class Doubling(Value):
    """A Python subclass with a variable and a sub-layer, rebuilt from its name alone."""

    def __init__(self, name):
        super().__init__(name=name)
        self.scale = torch.nn.Parameter(torch.tensor([2.0, 3.0]))
        self.head = GaussianTransformation(2, 1)
        self.add_regularization_weight(self.scale)

    def unify_inputs(self, xs):
        return xs.unsqueeze(-1) * 2


class Tiny(Value):
    pass


def test_base_value_is_neutral():
    v = Value(name="col")
    assert str(v) == "_value"
    assert v.name == "col" and v._name == "col"
    assert v.learned_input_size() == 0 and v.learned_output_size() == 0
    assert v.columns() == ["col"]
    assert v.get_config() == {"name": "col"}
    loss = v.loss(torch.ones(3, 1), torch.ones(3))
    assert loss.dtype == torch.float32 and loss.dim() == 0 and loss.item() == 0.0
    assert v.output_tensors(torch.ones(3, 1), sample=True) == ()
    assert v.built is False and v._dtype == torch.float32


def test_unify_inputs_and_layer_call_are_abstract():
    v = Value(name="col")
    for call in (lambda: v.unify_inputs(torch.ones(2)), lambda: v(torch.ones(2))):
        with pytest.raises(NotImplementedError) as err:
            call()
        assert err.value.args == ()


@pytest.mark.parametrize(
    "name, expected",
    [("A", "_value"), ("Abcde", "_value"), ("AbcdefValue", "abcdef_value"),
     ("SampledCategoricalValue", "sampledcategorical_value")],
)
def test_text_form_drops_the_last_five_characters_of_the_class_name(name, expected):
    cls = type(name, (Value,), {})
    assert str(cls(name="x")) == expected


@pytest.mark.parametrize("name", [None, 3, b"col", np.str_("col")], ids=["none", "int", "bytes", "numpy"])
def test_constructor_refuses_a_name_that_is_not_exactly_text(name):
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got "):
        Value(name=name)


def test_constructor_takes_one_argument():
    with pytest.raises(TypeError, match=r"^__init__\(\) takes exactly 2 positional arguments \(3 given\)$"):
        Value("a", "b")
    with pytest.raises(TypeError, match="unexpected keyword argument 'size'"):
        Value(name="a", size=3)


def test_dotted_names_stay_raw():
    v = Value(name="a.b.c")
    assert v.name == "a.b.c" and v.columns() == ["a.b.c"] and v.get_config() == {"name": "a.b.c"}


def test_an_attribute_set_before_the_base_constructor_is_refused():
    class Early(Value):
        def __init__(self, name):
            self.note = "early"
            super().__init__(name)

    with pytest.raises(RuntimeError, match=r"^a variable was assigned before Value.__init__ was called$"):
        Early("c")


def test_input_tensors_describe_one_scalar_per_row():
    v = Value(name="a.b")
    v._dtype = torch.int64
    assert v.input_tensors() == {"a.b": TensorSpec(shape=(None,), dtype=torch.int64, name="Input_a.b")}
    with pytest.raises(TypeError, match=r"expected torch.dtype, got str"):
        v._dtype = "int64"


def test_calling_a_subclass_builds_it_and_runs_its_unify_inputs():
    v = Doubling("col")
    assert v.built is False
    out = v(torch.tensor([1.0, 2.0]))
    assert v.built is True
    assert torch.equal(out, torch.tensor([[2.0], [4.0]]))
    assert v.call(inputs=torch.tensor([1.0])).shape == (1, 1)
    assert torch.equal(v(torch.tensor([1.0]), training=True), torch.tensor([[2.0]]))


def test_regularization_losses_is_a_copy_in_registration_order():
    v = Value(name="col")
    a, b = torch.zeros(2), torch.ones(3)
    assert v.add_regularization_weight(a) is a
    v.add_regularization_weight(b)
    v.add_regularization_weight(a)
    first = v.regularization_losses
    assert [t is a for t in first] == [True, False, True] and first[1] is b
    first.append(torch.zeros(1))
    second = v.regularization_losses
    assert len(second) == 3 and second is not first


def test_stored_form_of_a_value_without_variables():
    v = Tiny(name="t")
    assert v.to_dict() == {"class_name": "Tiny", "config": {"name": "t"}, "weights": []}
    # A weight list that is empty is never handed to set_weights.
    back = Tiny.from_dict({"class_name": "Tiny", "config": {"name": "t"}, "weights": []})
    assert type(back) is Tiny and back.name == "t"


def test_attributes_holding_variables_and_layers_are_tracked_in_assignment_order():
    v = Doubling("col")
    assert [w.shape for w in v.get_weights()] == [(2,), (2, 1), (1,), (2, 1), (1,)]
    assert np.array_equal(v.get_weights()[0], np.array([2.0, 3.0], dtype=np.float32))
    v.note = "plain attributes are not variables"
    assert len(v.get_weights()) == 5
    with pytest.raises(ValueError, match=r"^value 'col' already tracks a variable 'scale'$"):
        v.scale = torch.nn.Parameter(torch.zeros(2))


class Heads(Value):
    """A Python subclass that fills a list of sub-layers after assigning it."""

    def __init__(self, name):
        super().__init__(name=name)
        self.heads = []
        for size in (2, 3):
            self.heads.append(GaussianTransformation(size, 1))


def test_layers_in_a_list_attribute_are_tracked_and_round_trip():
    torch.manual_seed(0)
    v = Heads("col")
    stored = v.to_dict()
    assert [w.shape for w in stored["weights"]] == [(2, 1), (1,), (2, 1), (1,), (3, 1), (1,), (3, 1), (1,)]
    torch.manual_seed(1)
    back = Heads.from_dict(stored)
    for a, b in zip(stored["weights"], back.get_weights()):
        assert a.tobytes() == b.tobytes()
    v.heads = []
    assert v.get_weights() == []


def test_a_refused_attribute_leaves_the_variables_as_they_were():
    from orvane.common.values.continuous import ContinuousValue

    class Weighted(ContinuousValue):
        def learn_weight(self):
            self.weight = torch.nn.Parameter(torch.ones(1))  # a read-only property

    v = Weighted(name="c")
    with pytest.raises(AttributeError):
        v.learn_weight()
    assert v.get_weights() == []
    with pytest.raises(AttributeError):
        v.learn_weight()


def test_round_trip_through_the_class_lookup_keeps_class_config_and_weights():
    torch.manual_seed(1)
    v = Doubling("col")
    with torch.no_grad():
        v.scale.copy_(torch.tensor([5.0, -1.0]))
    d = v.to_dict()
    assert d["class_name"] == "Doubling" and list(d) == ["class_name", "config", "weights"]
    back = Value.from_dict_and_class(d)
    assert type(back) is Doubling and back.name == "col"
    assert all(a.tobytes() == b.tobytes() for a, b in zip(back.get_weights(), d["weights"]))
    assert torch.equal(back.scale.detach(), torch.tensor([5.0, -1.0]))
    x = torch.randn(3, 1, 2)
    assert all(torch.equal(p, q) for p, q in zip(back.head(x), v.head(x)))


def test_from_dict_builds_the_class_it_is_called_on():
    back = Tiny.from_dict({"class_name": "Doubling", "config": {"name": "c"}, "weights": []})
    assert type(back) is Tiny


def test_lookup_returns_the_named_class_whichever_class_it_is_called_on():
    back = Tiny.from_config_and_class({"class_name": "Doubling", "config": {"name": "c"}})
    assert type(back) is Doubling


@pytest.mark.parametrize("class_name", ["Value", "NoSuchValue"])
def test_lookup_refuses_names_that_no_candidate_bears(class_name):
    with pytest.raises(AssertionError) as err:
        Value.from_config_and_class({"class_name": class_name, "config": {"name": "c"}})
    assert err.value.args == ()


@pytest.mark.parametrize("reader", ["from_dict", "from_config_and_class", "from_dict_and_class"])
@pytest.mark.parametrize("d", [None, collections.OrderedDict(class_name="Tiny", config={"name": "c"}, weights=[])],
                         ids=["none", "ordered-dict"])
def test_readers_accept_only_a_plain_dict(reader, d):
    with pytest.raises(TypeError, match=r"^Argument 'd' has incorrect type \(expected dict, got "):
        getattr(Tiny, reader)(d)


@pytest.mark.parametrize(
    "reader, d, key",
    [
        ("from_dict", {"class_name": "Tiny", "weights": []}, "config"),
        ("from_dict", {"class_name": "Tiny", "config": {"name": "c"}}, "weights"),
        ("from_config_and_class", {"config": {"name": "c"}}, "class_name"),
        ("from_dict_and_class", {"config": {"name": "c"}, "weights": []}, "class_name"),
        ("from_dict_and_class", {"class_name": "Tiny", "config": {"name": "c"}}, "weights"),
    ],
)
def test_missing_keys_raise_key_errors(reader, d, key):
    with pytest.raises(KeyError) as err:
        getattr(Tiny, reader)(d)
    assert err.value.args == (key,)


def test_set_weights_checks_count_and_shapes_before_writing():
    v = Doubling("col")
    before = v.get_weights()
    with pytest.raises(ValueError, match=r"has 5 weights, but 1 were given"):
        v.set_weights([np.zeros(2)])
    wrong = [np.ones(2), np.ones((2, 1)), np.ones(1), np.ones((1, 2)), np.ones(1)]
    with pytest.raises(ValueError, match=r"has shape \(2, 1\), got \(1, 2\)"):
        v.set_weights(wrong)
    assert all(np.array_equal(a, b) for a, b in zip(v.get_weights(), before))


def test_the_lookup_loads_every_value_module_first():
    # A fresh process that has imported only the base still finds the library's classes.
    code = textwrap.dedent(
        """
        import sys
        from orvane.common.values.value import Value
        assert "orvane.common.values.continuous" not in sys.modules
        v = Value.from_config_and_class(
            {"class_name": "ContinuousValue", "config": {"name": "c", "config": {"continuous_weight": 2.0}}})
        assert type(v).__module__ == "orvane.common.values.continuous" and v.weight == 2.0
        v = Value.from_config_and_class({"class_name": "DecomposedContinuousValue", "config": {"name": "d"}})
        assert type(v).__name__ == "DecomposedContinuousValue"
        """
    )
    subprocess.run([sys.executable, "-c", code], check=True, env=_env())


def test_the_library_class_wins_over_a_namesake():
    from orvane.common.values.continuous import ContinuousValue

    namesake = type("ContinuousValue", (Value,), {"__module__": "user_code"})
    v = Value.from_config_and_class(
        {"class_name": "ContinuousValue", "config": {"name": "c", "config": {"continuous_weight": 1.0}}})
    assert type(v) is ContinuousValue and type(v) is not namesake


def test_mean_metric_runs_over_every_update():
    m = Mean("c-loss")
    assert m.name == "c-loss" and m.result().item() == 0.0
    m.update_state(torch.tensor([1.0, 2.0]))
    m.update_state(torch.tensor([[6.0]]))
    assert m.result().item() == pytest.approx(3.0)
    m.reset_state()
    assert m.result().item() == 0.0


def _env():
    import os

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env
