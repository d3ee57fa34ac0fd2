import numpy as np
import pandas as pd
import pytest

from orvane.metadata.exceptions import MetaNotExtractedError
from orvane.metadata.norrit import DataFrameMeta
from orvane.metadata.rules import Association as PackageAssociation
from orvane.metadata.rules.association import Association, _create_categories_to_idx
from orvane.metadata.rules.exceptions import AssociatedRuleOverlap
from orvane.metadata.value.categorical import String
from orvane.metadata.value.continuous import Integer

NAN_OVERLAP = (
    "Cannot associated a column with its nan counterpart, we currently don't support the "
    "functionality where we associate a column A with B such that A_nan and B are also associated"
)
NO_NANS = "The following columns have no NaNs so no nan_association rules are being applied to them: "


@pytest.fixture
def frame():
    return pd.DataFrame(
        {
            "colour": ["red", "blue", "red", None, "green", "blue"],
            "size": [1, 2, 2, 1, 3, 2],
            "note": ["a", None, "b", "c", None, "d"],
            "full": ["x", "y", "z", "x", "y", "z"],
        }
    )


def extracted(df, *names):
    kinds = {"size": Integer}
    metas = [kinds.get(n, String)(n) for n in names]
    return DataFrameMeta("df", children=metas).extract(df)


def test_package_exports_the_class():
    assert PackageAssociation is Association


def test_new_association_defaults_and_text_form():
    a = Association()
    assert (a.associations, a.nan_associations, a.binding_mask) == ([], [], None)
    assert repr(a) == "Association(associations=[], nan_associations=[])"
    assert repr(Association(["a", "b"], ["c"])) == "Association(associations=['a', 'b'], nan_associations=['c'])"


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"associations": ("a",)}, "Argument 'associations' has incorrect type (expected list, got tuple)"),
        ({"nan_associations": "a"}, "Argument 'nan_associations' has incorrect type (expected list, got str)"),
    ],
)
def test_constructor_refuses_non_lists(kwargs, text):
    with pytest.raises(TypeError) as e:
        Association(**kwargs)
    assert str(e.value) == text


def test_constructor_refuses_a_column_with_its_own_indicator():
    with pytest.raises(AssociatedRuleOverlap) as e:
        Association(["a", "b"], ["b"])
    assert str(e.value) == NAN_OVERLAP


def test_extract_marks_combinations_that_occur(frame, capsys):
    df_meta = extracted(frame, "colour", "size", "note")
    a = Association(["colour", "size"], ["note"]).extract(frame, df_meta=df_meta)
    assert capsys.readouterr().out == ""
    # categories sort ascending: colour blue, green, red; size 1, 2, 3; note present/missing
    expected = np.zeros((3, 3, 2), dtype=np.int32)
    for colour, size, nan in [(2, 0, 0), (0, 1, 1), (2, 1, 0), (1, 2, 1), (0, 1, 0)]:
        expected[colour, size, nan] = 1
    assert a.binding_mask.dtype == np.int32
    np.testing.assert_array_equal(a.binding_mask, expected)


def test_extract_ignores_values_outside_categories(frame):
    df_meta = extracted(frame, "colour")
    df_meta["colour"].categories = ["blue", "red", "violet"]
    a = Association(["colour"]).extract(frame, df_meta=df_meta)
    # green is unknown and None missing: neither marks; violet never occurs
    assert a.binding_mask.tolist() == [1, 1, 0]


def test_indicators_of_columns_without_missing_values_are_dropped(frame, capsys):
    df_meta = extracted(frame, "colour", "note", "full")
    a = Association(["colour"], ["full", "note", "full"]).extract(frame, df_meta=df_meta)
    assert capsys.readouterr().out == NO_NANS + "['full']\n"
    assert a.nan_associations == ["note"] and a.binding_mask.shape == (3, 2)
    b = Association(["colour"], ["full"]).extract(frame, df_meta=df_meta)
    assert b.nan_associations == [] and b.binding_mask.tolist() == [1, 1, 1]


def test_learned_association_is_never_extracted_again(frame, capsys):
    df_meta = extracted(frame, "colour", "full")
    given = np.array([0, 1, 0])
    a = Association(["colour"], ["full"], binding_mask=given)
    assert a.extract(frame, df_meta=df_meta) is a and a.binding_mask is given
    b = Association(["colour"]).extract(frame, df_meta=df_meta)
    mask = b.binding_mask
    b.extract(frame.iloc[:1], df_meta=df_meta)
    assert b.binding_mask is mask and capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "rows, expected",
    [(0, 0), (3, 1)],
    ids=["no rows", "rows"],
)
def test_association_without_names_is_a_bare_cell(frame, rows, expected):
    df_meta = extracted(frame, "colour")
    a = Association().extract(frame.iloc[:rows], df_meta=df_meta)
    assert a.binding_mask.shape == () and a.to_dict()["binding_mask"] == expected


def test_frame_without_rows_gives_zero_mask_of_full_shape(frame):
    df_meta = extracted(frame, "colour", "size")
    a = Association(["colour", "size"]).extract(frame.iloc[:0], df_meta=df_meta)
    assert a.binding_mask.shape == (3, 3) and not a.binding_mask.any()


def test_name_given_twice_gives_two_axes(frame):
    df_meta = extracted(frame, "size")
    a = Association(["size", "size"]).extract(frame, df_meta=df_meta)
    np.testing.assert_array_equal(a.binding_mask, np.eye(3, dtype=np.int32))


def test_column_without_categories_gives_empty_mask(frame):
    df_meta = extracted(frame, "colour", "size")
    df_meta["size"].categories = []
    a = Association(["colour", "size"]).extract(frame, df_meta=df_meta)
    assert a.binding_mask.shape == (3, 0)


def test_extract_reads_annotated_columns_through_unfold():
    """The association sees the frame in the frame metadata's own layout."""
    from test_metadata_norrit import Joined

    df = pd.DataFrame({"a": ["p", "q", "p"], "b": ["1", "2", "2"], "c": ["x", "y", "x"]})
    a_meta, b_meta = String("a"), String("b")
    df_meta = DataFrameMeta("df", children=[a_meta, b_meta, String("c")])
    df_meta.annotate(Joined("ab", children=[a_meta, b_meta]))
    df_meta.extract(df)
    assoc = Association(["ab", "c"]).extract(df, df_meta=df_meta)
    # ab categories: p|1, p|2, q|2 ; c: x, y
    assert assoc.binding_mask.tolist() == [[1, 0], [1, 0], [0, 1]]
    assert sorted(df.columns) == ["a", "b", "c"]  # reverted, members placed by the annotation


@pytest.mark.parametrize(
    "assoc, error",
    [
        (Association(["colour"], ["nope"]), KeyError),
        (Association(["nope"]), KeyError),
    ],
    ids=["unknown indicator column", "unknown association column"],
)
def test_extract_failures_leave_mask_unset(frame, assoc, error):
    df_meta = extracted(frame, "colour")
    with pytest.raises(error):
        assoc.extract(frame, df_meta=df_meta)
    assert assoc.binding_mask is None


@pytest.mark.parametrize(
    "assoc, df_cut",
    [
        (Association(["nope"], ["full", "note"]), None),
        (Association(["colour"], ["full", "note"]), ["note", "full"]),
    ],
    ids=["unknown association column", "column absent from the frame"],
)
def test_failed_extract_changes_nothing(frame, capsys, assoc, df_cut):
    """Neither the indicator list nor the mask is written before the whole extraction succeeded,
    so a second attempt starts from the association as the caller built it."""
    df_meta = extracted(frame, "colour", "note", "full")
    df = frame if df_cut is None else frame[df_cut]
    with pytest.raises(KeyError):
        assoc.extract(df, df_meta=df_meta)
    assert assoc.nan_associations == ["full", "note"] and assoc.binding_mask is None
    assert capsys.readouterr().out == ""
    if df_cut is not None:
        assoc.extract(frame, df_meta=df_meta)
        assert assoc.nan_associations == ["note"] and assoc.binding_mask.shape == (3, 2)


def test_mask_beyond_the_joint_sampling_limit_is_refused(frame):
    df_meta = extracted(frame, "colour", "size", "note")
    df_meta["colour"].categories = [f"c{i}" for i in range(4096)]
    df_meta["size"].categories = list(range(2049))
    assoc = Association(["colour", "size"], ["note"])
    with pytest.raises(ValueError) as e:
        assoc.extract(frame, df_meta=df_meta)
    assert str(e.value) == (
        "Association of the columns ['colour', 'size'] and the missing-value indicators of ['note'] "
        "would have a mask of 16785408 cells, more than the 16777216 that joint sampling takes")
    assert assoc.binding_mask is None and assoc.nan_associations == ["note"]


def test_extract_needs_extracted_metadata(frame):
    df_meta = DataFrameMeta("df", children=[String("colour")])
    assoc = Association(["colour"])
    with pytest.raises(MetaNotExtractedError):
        assoc.extract(frame, df_meta=df_meta)
    assert assoc.binding_mask is None


def test_validate_association_rules():
    validate = Association._validate_association_rules
    assert validate([]) is None
    assert validate([Association(["a"], ["b"]), Association(["b"], ["a"])]) is None
    with pytest.raises(AssociatedRuleOverlap) as e:
        validate([Association(["x", "a"]), Association(["b", "a", "x"])])
    assert str(e.value) == "Column x occurs in more than one association which is currently not supported"
    with pytest.raises(AssociatedRuleOverlap, match="^Column a occurs"):
        validate([Association(["a", "a"])])
    with pytest.raises(AssociatedRuleOverlap, match="^Column n occurs"):
        validate([Association(nan_associations=["n"]), Association(nan_associations=["n"])])
    with pytest.raises(TypeError, match="'association_rules' has incorrect type"):
        validate((Association(),))


def test_dictionary_round_trip():
    a = Association(["a", "b"], ["c"], binding_mask=np.array([[[1, 0], [0, 0]]], dtype=np.int32))
    d = a.to_dict()
    assert list(d) == ["associations", "nan_associations", "binding_mask"]
    assert d["associations"] is a.associations and d["binding_mask"] == [[[1, 0], [0, 0]]]
    back = Association.from_dict(d)
    assert back.associations == ["a", "b"] and back.nan_associations == ["c"]
    assert back.binding_mask.dtype == np.int64 and back.binding_mask.shape == (1, 2, 2)
    assert Association().to_dict()["binding_mask"] is None
    assert Association.from_dict({"binding_mask": None}).associations == []


@pytest.mark.parametrize(
    "d, error",
    [({}, KeyError), ([], TypeError), ({"associations": ["a"], "nan_associations": ["a"],
                                        "binding_mask": None}, AssociatedRuleOverlap)],
    ids=["no mask", "not a dict", "overlap"],
)
def test_from_dict_failures(d, error):
    with pytest.raises(error):
        Association.from_dict(d)


def test_create_categories_to_idx(frame):
    df_meta = extracted(frame, "colour", "size")
    idx = _create_categories_to_idx([df_meta["colour"], df_meta["size"]])
    assert list(idx) == ["colour", "size"]
    assert dict(idx["colour"]) == {"blue": 1, "green": 2, "red": 3}
    assert idx["size"][2] == 2 and idx["size"][99] == 0 and idx["colour"][None] == 0
    with pytest.raises(TypeError):
        _create_categories_to_idx((df_meta["colour"],))


def test_frame_meta_extracts_associations_after_columns(frame):
    df_meta = DataFrameMeta("df", children=[String("colour"), String("note")],
                            associations=[Association(["colour"], ["note"])])
    df_meta.extract(frame[["colour", "note"]])
    assert df_meta.associations[0].binding_mask.shape == (3, 2)
    back = DataFrameMeta.from_dict(df_meta.to_dict())
    np.testing.assert_array_equal(back.associations[0].binding_mask, df_meta.associations[0].binding_mask)


def test_an_association_equals_its_copy_and_so_does_the_frame_metadata_holding_it(frame):
    df = frame[["colour", "note"]]
    rule = Association(["colour"], ["note"])
    df_meta = DataFrameMeta("df", children=[String("colour"), String("note")], associations=[rule])
    df_meta.extract(df)
    back = DataFrameMeta.from_dict(df_meta.to_dict())
    assert back.associations[0] == rule and back == df_meta
    assert Association.from_dict(rule.to_dict()) == rule
    other = rule.binding_mask.copy()
    other[0, 0] = 1 - other[0, 0]
    assert Association(["colour"], ["note"], binding_mask=other) != rule  # another mask
    assert Association(["colour"], ["note"]) != rule  # not learned
    assert Association(["note"], ["colour"], binding_mask=rule.binding_mask) != rule  # other columns
