"""Joint sampling of associated categoricals: forbidden combinations never drawn, rows that
cannot underflow, the order of the errors, bounded memory, and the helpers' tables."""
import numpy as np
import pytest
import torch

from orvane.common.values import hesvin
from orvane.metadata.rules.association import Association


def rule(associations, mask, nan_associations=None):
    return Association(associations=associations, nan_associations=nan_associations,
                       binding_mask=None if mask is None else np.asarray(mask))


def test_forbidden_pair_is_never_drawn():
    torch.manual_seed(0)
    slices = {"a": torch.zeros(5000, 4), "b": torch.zeros(5000, 3)}
    out = hesvin.output_association_tensors(rule(["a", "b"], [[1, 0], [1, 1], [1, 1]]), slices)
    pairs = set(zip(out["a"].tolist(), out["b"].tolist()))
    assert (1, 2) not in pairs and pairs == {(1, 1), (2, 1), (2, 2), (3, 1), (3, 2)}
    assert list(out) == ["a", "b"] and out["a"].dtype == torch.int64


def test_single_allowed_combination_and_indicator_codes():
    mask = np.zeros((3, 2), dtype=int)
    mask[2, 1] = 1
    slices = {"a": torch.randn(7, 4), "a2_nan": torch.randn(7, 3)}
    out = hesvin.output_association_tensors(rule(["a"], mask, ["a2"]), slices)
    assert list(out) == ["a", "a2_nan"]
    assert out["a"].tolist() == [3] * 7 and out["a2_nan"].tolist() == [2] * 7


def test_one_column_follows_its_softmax_without_the_missing_code():
    torch.manual_seed(1)
    logits = torch.tensor([[50.0, 0.0, float(np.log(3.0))]]).repeat(20000, 1)
    codes = hesvin.output_association_tensors(rule(["a"], [1, 1]), {"a": logits})["a"]
    assert set(codes.tolist()) == {1, 2}
    assert abs((codes == 2).float().mean().item() - 0.75) < 0.02


def test_log_space_draw_does_not_underflow():
    # Each row puts almost all of its mass on forbidden combinations: the allowed ones underflow
    # to 0 in probability space but are still drawn exactly in log space.
    y = torch.tensor([[0.0, 200.0, 0.0], [0.0, 0.0, 200.0]]).repeat(50, 1)
    out = hesvin.output_association_tensors(rule(["a", "b"], [[0, 1], [1, 0]]),
                                            {"a": y, "b": y.flip(1)})
    pairs = set(zip(out["a"].tolist(), out["b"].tolist()))
    assert pairs <= {(1, 2), (2, 1)}


def test_rank_three_slices_run_step_fastest():
    y = torch.full((4, 5, 3), -1e4)
    for b in range(4):
        for t in range(5):
            y[b, t, 1 + (b + t) % 2] = 0.0
    out = hesvin.output_association_tensors(rule(["a"], [1, 1]), {"a": y})
    assert out["a"].tolist() == [1 + (b + t) % 2 for b in range(4) for t in range(5)]


@pytest.mark.parametrize("the_rule, slices, error, message", [
    (rule(["x", "y"], None), {}, ValueError, "Cannot apply an Association rule without a binding mask"),
    (rule(["a", "y"], [[1]]), {"a": torch.zeros(2, 2)}, KeyError, "Column name: y in Association Rule"),
    (rule(["a"], [[1, 1]], ["m"]), {"a": torch.zeros(2, 2)}, KeyError, "m_nan"),
    (rule(["a", "b"], np.ones((3, 2))), {"a": torch.zeros(2, 4), "b": torch.zeros(2, 4)}, ValueError,
     "Mask shape doesn't match joint probability's shape"),
    (rule(["a", "b"], np.zeros((2, 2))), {"a": torch.zeros(2, 3), "b": torch.zeros(2, 3)}, ValueError,
     r"Association\(associations=\['a', 'b'\], nan_associations=\[\]\) allows no combination for row 0"),
    (rule([], np.ones(())), {}, IndexError, "without columns"),
])
def test_errors(the_rule, slices, error, message):
    with pytest.raises(error, match=message):
        hesvin.output_association_tensors(the_rule, slices)


def test_a_row_whose_logits_allow_nothing_is_named():
    y = torch.zeros(3, 3)
    y[1] = float("nan")
    with pytest.raises(ValueError, match="allows no combination for row 1"):
        hesvin.output_association_tensors(rule(["a"], [1, 1]), {"a": y})


def test_a_rule_beyond_the_memory_budget_is_refused():
    # 5000 * 5000 combinations exceed the budget before any joint is built.
    slices = {"a": torch.zeros(1, 5001), "b": torch.zeros(1, 5001)}
    with pytest.raises(ValueError, match="has 25000000 combinations of categories, more than"):
        hesvin.output_association_tensors(rule(["a", "b"], np.ones((1, 1))), slices)


def test_many_rows_are_drawn_in_chunks():
    # 64 * 64 * 16 combinations over 600 rows is more than one chunk holds.
    torch.manual_seed(2)
    mask = np.ones((64, 64, 16), dtype=int)
    mask[:, :, 0] = 0
    slices = {"a": torch.zeros(600, 65), "b": torch.zeros(600, 65), "c": torch.zeros(600, 17)}
    out = hesvin.output_association_tensors(rule(["a", "b", "c"], mask), slices)
    assert out["c"].shape == (600,) and (out["c"] != 1).all() and out["a"].max() <= 64


@pytest.mark.parametrize("flat, expected", [(0, (0, 0, 0)), (5, (0, 1, 1)), (12, (1, 0, 0)), (23, (1, 2, 3))])
def test_unflatten(flat, expected):
    axes = hesvin.unflatten_joint_sample(torch.tensor([flat]), (2, 3, 4))
    assert tuple(int(a[0]) for a in axes) == expected
    with pytest.raises(TypeError, match="binding_mask_shape"):
        hesvin.unflatten_joint_sample(torch.tensor([flat]), [2, 3, 4])


def test_joint_and_masked_probabilities():
    p = torch.softmax(torch.randn(5, 2), 1)
    q = torch.softmax(torch.randn(5, 3), 1)
    joint = hesvin.tf_joint_prob_tensor(p, q)
    assert torch.allclose(joint, p[:, :, None] * q[:, None, :])
    assert torch.allclose(joint.sum((1, 2)), torch.ones(5))
    assert torch.equal(hesvin.tf_joint_prob_tensor(p), p)
    mask = np.array([[1, 0, 1], [0, 1, 1]])
    masked = hesvin.tf_masked_probs(joint, mask)
    assert torch.allclose(masked.sum((1, 2)), torch.ones(5)) and (masked[:, 0, 1] == 0).all()
    with pytest.raises(ValueError, match="^Mask shape doesn't match"):
        hesvin.tf_masked_probs(joint, np.ones((3, 2)))
    with pytest.raises(ValueError, match="no probability on an allowed combination"):
        hesvin.tf_masked_probs(joint, np.zeros((2, 3)))
    with pytest.raises(IndexError):
        hesvin.tf_joint_prob_tensor()
