"""Initialisers by name and scope-name cleaning."""
import numpy as np
import pytest
import torch

from orvane.common.util import get_initializer, make_tf_compatible


def test_glorot_normal_is_truncated_with_keras_variance():
    torch.manual_seed(0)
    w = get_initializer("glorot-normal")((200, 300)).numpy()
    assert w.shape == (200, 300) and w.dtype == np.float32
    target = np.sqrt(2.0 / 500)
    # Keras rescales the truncated normal so that its deviation is the untruncated target.
    assert w.std() == pytest.approx(target, rel=0.02)
    assert np.abs(w).max() <= 2 * target / 0.87962566103423978 + 1e-6


@pytest.mark.parametrize("name, value", [("zeros", 0.0), ("ones", 1.0)])
def test_constant_initializers(name, value):
    assert torch.equal(get_initializer(name)((3, 2)), torch.full((3, 2), value))


def test_orthogonal_small_has_orthogonal_rows_of_small_norm():
    torch.manual_seed(0)
    w = get_initializer("orthogonal-small")((5, 8))
    np.testing.assert_allclose((w @ w.T).numpy(), 1e-4 * np.eye(5), atol=1e-9)


# libtorch's orthogonal fill divides by the row count: an empty shape used to end the process.
@pytest.mark.parametrize("name", ["glorot-normal", "glorot-uniform", "zeros", "ones", "orthogonal-small"])
@pytest.mark.parametrize("shape", [(0, 3), (3, 0), (0, 0), (2, 0, 3), (0,)])
def test_empty_shapes_give_empty_tensors(name, shape):
    t = get_initializer(name)(shape)
    assert t.shape == shape and t.dtype == torch.float32


def test_initializer_refusals():
    with pytest.raises(ValueError, match=r"^unknown initializer 'he-normal' \(known: glorot-normal, "
                                         r"glorot-uniform, zeros, ones, orthogonal-small\)$"):
        get_initializer("he-normal")
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got int\)$"):
        get_initializer(1)


@pytest.mark.parametrize(
    "text, expected",
    [
        ("encoder.call", "encoder.call"),
        ("my value.unify_inputs", "my_value.unify_inputs"),
        ("a/b:c", "a_b_c"),
        ("_nan", "._nan"),
        ("ÄÖ", ".__"),
        ("", "."),
    ],
    ids=["plain", "space", "separators", "leading-underscore", "non-ascii", "empty"],
)
def test_make_tf_compatible(text, expected):
    assert make_tf_compatible(text) == expected
