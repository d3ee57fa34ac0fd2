import pytest

from orvane.util import get_all_subclasses


class Root:
    pass


class Left(Root):
    pass


class Right(Root):
    pass


class Diamond(Left, Right):
    pass


class Leaf(Diamond):
    pass


def test_walk_finds_every_depth_once_without_the_class_itself():
    found = get_all_subclasses(Root)
    assert isinstance(found, set)
    assert found == {Left, Right, Diamond, Leaf}
    assert get_all_subclasses(Left) == {Diamond, Leaf}


def test_class_without_subclasses_gives_the_empty_set():
    assert get_all_subclasses(Leaf) == set()


def test_walk_sees_classes_created_after_a_previous_call():
    assert get_all_subclasses(Leaf) == set()
    late = type("Late", (Leaf,), {})
    assert get_all_subclasses(Leaf) == {late}


def test_argument_must_be_a_class():
    with pytest.raises(TypeError, match=r"^Argument 'cls' has incorrect type \(expected type, got int\)$"):
        get_all_subclasses(3)
