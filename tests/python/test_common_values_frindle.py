"""The data-frame value: the mapping in column order, joining, equality, the widths, inputs joined
and outputs split (natively and through Python subclasses alike), the joint draw of rules, the
losses by column and per row, and the stored form."""
import numpy as np
import pytest
import torch

from orvane.common.values import CategoricalValue, ContinuousValue, DataFrameValue
from orvane.common.values.value import TensorSpec, Value
from orvane.metadata.rules.association import Association


@pytest.fixture
def frame():
    torch.manual_seed(0)
    values = {"a": CategoricalValue("a", 3), "b": CategoricalValue("b", 2), "c": ContinuousValue("c")}
    return DataFrameValue("df.x", values)


def inputs(rows=4):
    return {"a": torch.tensor([1, 2, 3, 0] * (rows // 4)), "b": torch.tensor([1, 2, 0, 1] * (rows // 4)),
            "c": torch.randn(rows)}


class ShiftedCategorical(CategoricalValue):
    """Goes through Python: the frame's operations must give what the native path gives."""

    def unify_inputs(self, xs):
        return super().unify_inputs(xs) + 0.0


def test_mapping_in_column_order(frame):
    assert list(frame) == ["a", "b", "c"] and len(frame) == 3 and frame.columns() == ["a", "b", "c"]
    assert [k for k, _ in frame.items()] == ["a", "b", "c"] and "a" in frame and "z" not in frame
    assert frame.get("z", 5) == 5 and frame.name == "df.x" and str(frame) == "DataFrameValue(name=df.x)"
    assert (frame.learned_input_size(), frame.learned_output_size()) == (4 + 3 + 1, 4 + 3 + 1)
    assert [m.name for m in frame.metrics] == ["a-loss", "b-loss", "c-loss"]
    with pytest.raises(KeyError, match="z"):
        frame["z"]
    for probe in (lambda: frame[1], lambda: 1 in frame, lambda: frame.get(1)):
        with pytest.raises(TypeError, match="Argument 'k' has incorrect type"):
            probe()


def test_empty_frame():
    empty = DataFrameValue("e", {})
    assert (len(empty), empty.columns(), empty.metrics, empty.learned_input_size()) == (0, [], [], 0)
    assert empty.output_tensors(torch.zeros(2, 0)) == {} and empty.loss(torch.zeros(2, 0), {}) == {}
    assert empty.get_config() == {"name": "e", "values": {}} and empty.input_tensors() == {}


@pytest.mark.parametrize("kwargs, name", [(dict(name=1, values={}), "name"),
                                          (dict(name="n", values=[]), "values"),
                                          (dict(name="n", values={1: ContinuousValue("c")}), "values")])
def test_constructor_types(kwargs, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        DataFrameValue(**kwargs)


def test_joining_keeps_order_and_takes_the_right_value():
    p, q1, q2, r = (ContinuousValue(n) for n in "pqqr")
    a, b = DataFrameValue("A", {"p": p, "q": q1}), DataFrameValue("B", {"q": q2, "r": r})
    ab, ba = a + b, b + a
    assert list(ab) == ["p", "q", "r"] and ab["q"] is q2 and ab.name == "A"
    assert list(ba) == ["q", "r", "p"] and ba["q"] is q1 and ba.name == "B"
    assert list(a) == ["p", "q"] and a["q"] is q1
    total = DataFrameValue("frindle", {}) + a + b
    assert total.name == "frindle" and list(total) == ["p", "q", "r"]
    for bad in (lambda: a + 0, lambda: 0 + a, lambda: a + None):
        with pytest.raises(AttributeError, match="_values"):
            bad()


def test_equality_and_hash():
    values = {"c": ContinuousValue("c")}
    one, two = DataFrameValue("n", values), DataFrameValue("n", values)
    values["d"] = ContinuousValue("d")
    assert list(one) == ["c"] and one == two and not one != two and hash(one) == hash(two)
    assert one != DataFrameValue("n", {"c": ContinuousValue("c")})
    with pytest.raises(TypeError):
        one == 0


def test_weights_are_the_values_weights(frame):
    assert len(frame.get_weights()) == 4
    target = DataFrameValue("t", {"a": CategoricalValue("a", 3), "b": CategoricalValue("b", 2),
                                  "c": ContinuousValue("c")})
    target.set_weights(frame.get_weights())
    assert torch.equal(target["a"].embeddings_mu, frame["a"].embeddings_mu)


@pytest.mark.parametrize("native", [True, False], ids=["native", "python"])
def test_inputs_outputs_and_losses(frame, native):
    if not native:
        frame = DataFrameValue("df", {"a": ShiftedCategorical("a", 3), "b": frame["b"], "c": frame["c"]})
    xs = inputs()
    unified = frame.unify_inputs(xs)
    assert unified.shape == (4, 8)
    assert torch.equal(unified[:, :4], frame["a"].embeddings_mu[xs["a"]])
    y = frame.pass_inputs_to_y(xs)
    out = frame.output_tensors(y, sample=False)
    assert list(out) == ["a", "b", "c"]
    assert out["a"].tolist() == [1, 2, 3, 1] and out["b"].tolist() == [1, 2, 1, 1]
    assert torch.equal(out["c"], xs["c"])
    assert frame.unify_inputs(out).shape == (4, 8)  # its own output is an input
    logits = torch.randn(4, 8, requires_grad=True)
    losses = frame.loss(logits, xs)
    assert list(losses) == ["a-loss", "b-loss", "c-loss"]
    assert torch.allclose(losses["a-loss"], frame["a"].loss(logits[:, :4], xs["a"]))
    rows = frame.row_loss(logits, xs)
    assert torch.allclose(rows, sum(losses.values()))
    rows.sum().backward()
    assert logits.grad is not None


def test_zero_width_inputs_keep_the_batch():
    empty = DataFrameValue("e", {})
    assert empty.unify_inputs({"x": torch.zeros(7)}).shape == (7, 0)
    assert empty.unify_inputs({"x": torch.zeros(7, 3)}).shape == (7, 3, 0)
    assert empty.unify_inputs({}).shape == (1, 0)


def test_rules_are_drawn_jointly_and_always_at_random(frame):
    torch.manual_seed(3)
    mask = np.array([[1, 0], [0, 1], [1, 1]])
    the_rule = Association(associations=["a", "b"], binding_mask=mask)
    y = torch.zeros(3000, 8)
    out = frame.output_tensors(y, sample=False, association_rules=[the_rule])
    pairs = set(zip(out["a"].tolist(), out["b"].tolist()))
    assert pairs == {(1, 1), (2, 2), (3, 1), (3, 2)}
    assert list(out) == ["a", "b", "c"]
    later = Association(associations=["b"], binding_mask=np.array([0, 1]))
    assert set(frame.output_tensors(y, association_rules=[the_rule, later])["b"].tolist()) == {2}


def test_missing_inputs_and_output_width(frame):
    with pytest.raises(KeyError, match="b"):
        frame.loss(torch.zeros(4, 8), {"a": torch.tensor([1] * 4), "c": torch.zeros(4)})
    with pytest.raises(ValueError, match="last axis of 8 entries"):
        frame.output_tensors(torch.zeros(4, 7))
    with pytest.raises(TypeError, match="Argument 'inputs' has incorrect type"):
        frame.unify_inputs([])


def test_stored_form_rebuilds_the_frame(frame):
    inner = DataFrameValue("inner", {"d": ContinuousValue("d")})
    outer = DataFrameValue("outer", {"f": frame, "d": inner})
    config = outer.get_config()
    assert list(config) == ["name", "values"] and config["values"]["f"]["class_name"] == "DataFrameValue"
    rebuilt = DataFrameValue.from_config(config)
    assert rebuilt.get_config() == config and list(rebuilt["f"]) == ["a", "b", "c"]
    stored = frame.to_dict()
    restored = Value.from_dict_and_class(stored)
    assert torch.equal(restored["a"].embeddings_mu, frame["a"].embeddings_mu)


def test_signature_and_input_tensors(frame):
    spec = frame.compute_output_signature([TensorSpec(shape=(None,)), TensorSpec(shape=(None,))])
    assert spec.shape == (None, 8)
    assert list(frame.input_tensors()) == ["a", "b", "c"]
