"""The model file: the stored record, every compression round trip, the refusals of foreign,
truncated, mistyped and oversized files, and the descriptive fields as they are read back."""
import datetime
import gzip
import io
import lzma
import os
import pickle
import re
import zlib

import numpy as np
import pytest

from orvane.common.yarrel import (Binary, BinaryDeserializeException, BinarySerializeException,
                                  BinaryType, CompressionType, DatasetBinary, ModelBinary)

MODEL = {"name": "synthesizer", "global_step": np.int64(7), "weights": [np.arange(6.0).reshape(2, 3)]}


def written(binary):
    fp = io.BytesIO()
    binary.serialize(fp)
    return fp.getvalue()


@pytest.mark.parametrize("compression", list(CompressionType), ids=lambda c: c.name)
def test_round_trip_under_every_compression(compression):
    data = written(ModelBinary.from_model_dict(MODEL, body_compression=compression, title="t",
                                               author="team", description=""))
    read = ModelBinary.from_file_or_path(io.BytesIO(data))
    assert read.body_compression is compression
    assert (read.title, read.author, read.description) == ("t", "team", "")
    d = read.get_model_dict()
    assert list(d) == ["name", "global_step", "weights"]
    assert d["global_step"] == 7 and isinstance(d["global_step"], np.int64)
    np.testing.assert_array_equal(d["weights"][0], MODEL["weights"][0])


def test_stored_record_layout():
    date = datetime.datetime(2023, 3, 5, 14, 7, 9)
    binary = ModelBinary.from_model_dict({"a": 1}, title="t", creation_date=date)
    record = pickle.loads(written(binary))
    assert list(record) == ["meta_data", "body_type", "body_compression", "body", "body_crc32", "header_crc32"]
    assert record["body_crc32"] == zlib.crc32(record["body"])
    assert type(record["header_crc32"]) is int
    assert record["meta_data"] == {"title": "t", "description": None, "author": None, "creation_date": date}
    assert record["body_type"] is BinaryType.MODEL and record["body_compression"] is CompressionType.NONE
    assert pickle.loads(record["body"]) == {"a": 1}
    assert record["body"][:2] == b"\x80\x03"  # the body at protocol 3
    assert written(binary)[:2] == b"\x80\x04"
    binary.author = "team"
    assert binary.get_id() == "team_03-05-2023-14-07-09"


@pytest.mark.parametrize("compression, check", [
    (CompressionType.GZIP, lambda b: b[:2] == b"\x1f\x8b"),
    (CompressionType.ZLIB, lambda b: zlib.decompress(b) == b"body"),
    (CompressionType.LZMA, lambda b: b[:6] == b"\xfd7zXZ\x00"),
    (CompressionType.NONE, lambda b: b == b"body"),
    ("gzip", lambda b: b == b"body"),  # a text is no member: left as it is
], ids=["gzip", "zlib", "xz", "none", "foreign"])
def test_body_is_stored_compressed(compression, check):
    binary = Binary(body=b"body", body_compression=compression)
    assert check(binary.body)
    assert binary.get_body() == b"body"


def test_legacy_lzma_container_is_read():
    binary = Binary(body_compression=CompressionType.LZMA)
    binary.body = lzma.compress(b"old body", format=lzma.FORMAT_ALONE)
    assert binary.get_body() == b"old body"


@pytest.mark.parametrize("reader, stored, expected", [
    (ModelBinary, DatasetBinary, "BinaryType.DATASET. Expected type BinaryType.MODEL."),
    (Binary, ModelBinary, "BinaryType.MODEL. Expected type None."),
])
def test_record_of_another_type_is_refused(reader, stored, expected):
    data = written(stored(body=b"x"))
    with pytest.raises(BinaryDeserializeException) as info:
        reader.from_file_or_path(io.BytesIO(data))
    (inner,) = info.value.args
    assert isinstance(inner, ValueError)
    assert str(inner) == "Attempted to deserialize a binary file of type " + expected


class Payload:
    def __reduce__(self):
        return (os.system, ("echo pwned",))


@pytest.mark.parametrize("data", [
    b"",
    b"not a pickle",
    pickle.dumps({"body_type": Payload()}, protocol=4),
], ids=["empty", "garbage", "outside-callable"])
def test_bytes_that_are_no_model_file_are_refused(data):
    with pytest.raises(BinaryDeserializeException) as info:
        ModelBinary.from_file_or_path(io.BytesIO(data))
    assert isinstance(info.value.args[0], Exception)


def test_truncated_file_is_refused():
    data = written(ModelBinary.from_model_dict(MODEL))
    with pytest.raises(BinaryDeserializeException):
        ModelBinary.from_file_or_path(io.BytesIO(data[: len(data) // 2]))


def test_body_naming_an_outside_callable_runs_nothing(tmp_path):
    marker = tmp_path / "ran"

    class Touch:
        def __reduce__(self):
            return (os.system, (f"touch {marker}",))

    binary = ModelBinary(body=pickle.dumps({"x": Touch()}, protocol=3))
    read = ModelBinary.from_file_or_path(io.BytesIO(written(binary)))
    with pytest.raises(pickle.UnpicklingError, match="posix.system|os.system"):
        read.get_model_dict()
    assert not marker.exists()


@pytest.mark.parametrize("compression", [CompressionType.GZIP, CompressionType.ZLIB, CompressionType.LZMA],
                         ids=lambda c: c.name)
def test_oversized_body_is_refused(monkeypatch, compression):
    monkeypatch.setattr(Binary, "_max_body_size", 1000)
    small = ModelBinary.from_model_dict({"x": b"\0" * 500}, body_compression=compression)
    assert small.get_model_dict() == {"x": b"\0" * 500}
    bomb = ModelBinary.from_model_dict({"x": b"\0" * 5000}, body_compression=compression)
    assert len(bomb.body) < 1000
    with pytest.raises(BinaryDeserializeException, match="more than 1000 bytes"):
        bomb.get_body()


_DECOMPRESSED_PEAK = """
import sys
from orvane.common.yarrel import Binary, BinaryDeserializeException, CompressionType

def status(key):  # bytes
    return int(next(line for line in open("/proc/self/status") if line.startswith(key)).split()[1]) * 1024

Binary._max_body_size = int(sys.argv[3])
binary = Binary(body_compression=CompressionType[sys.argv[1]])
binary.body = open(sys.argv[2], "rb").read()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak resident size starts again from here
before = status("VmRSS:")
try:
    print(len(binary.get_body()))
except BinaryDeserializeException as e:
    print(e)
print(status("VmHWM:") - before)
"""

COMPRESSORS = {CompressionType.GZIP: lambda b: gzip.compress(b, 9), CompressionType.ZLIB: zlib.compress,
               CompressionType.LZMA: lambda b: lzma.compress(b, preset=0)}


# A body decompressed whole (or decompressed in pieces and joined) is held twice at the end, and a
# small body that decompresses past the cap held twice the cap before its refusal.
@pytest.mark.parametrize("compression", list(COMPRESSORS), ids=lambda c: c.name)
@pytest.mark.parametrize("size", [24 << 20, 48 << 20], ids=["within-the-cap", "past-the-cap"])
def test_a_body_is_decompressed_without_being_held_twice(tmp_path, compression, size):
    import subprocess
    import sys
    cap = 32 << 20
    path = tmp_path / "body"
    path.write_bytes(COMPRESSORS[compression](b"\0" * size))
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.dirname(
        sys.modules["orvane.common.yarrel"].__file__))))
    out = subprocess.run([sys.executable, "-c", _DECOMPRESSED_PEAK, compression.name, str(path), str(cap)],
                         capture_output=True, text=True, env=env, check=True).stdout.splitlines()
    if size > cap:
        assert out[0] == f"The model file's body decompresses to more than {cap} bytes."
    else:
        assert int(out[0]) == size
    assert int(out[1]) < min(size, cap) + (8 << 20), out


@pytest.mark.parametrize("compression, error", [
    (CompressionType.GZIP, EOFError), (CompressionType.ZLIB, zlib.error), (CompressionType.LZMA, lzma.LZMAError),
], ids=lambda c: getattr(c, "name", ""))
def test_truncated_body_fails_in_its_decompressor(compression, error):
    binary = Binary(body=b"some body " * 100, body_compression=compression)
    binary.body = binary.body[:-8]
    with pytest.raises(error):
        binary.get_body()


def test_path_is_opened_and_stream_left_open(tmp_path):
    data = written(ModelBinary.from_model_dict({"a": 1}, body_compression=CompressionType.ZLIB))
    path = tmp_path / "model.bin"
    path.write_bytes(data)
    assert ModelBinary.from_file_or_path(str(path)).get_model_dict() == {"a": 1}
    stream = io.BytesIO(b"skipped" + data)
    stream.read(7)
    assert ModelBinary.from_file_or_path(stream).get_model_dict() == {"a": 1}
    assert not stream.closed
    with pytest.raises(TypeError, match=r"^import_model and from_file_or_path read a path or an open binary file, "
                                         r"not a StringIO whose read\(\) gives str"):
        ModelBinary.from_file_or_path(io.StringIO("text"))
    with pytest.raises(TypeError, match=r"^deserialize reads an open binary file, not bytes: io\.BytesIO"):
        ModelBinary().deserialize(data)


def test_missing_meta_data_and_deserialize():
    record = {"body_type": BinaryType.MODEL, "body_compression": CompressionType.GZIP,
              "body": Binary(body=pickle.dumps({"a": 2}), body_compression=CompressionType.GZIP).body}
    data = pickle.dumps(record, protocol=4)
    read = ModelBinary.from_file_or_path(io.BytesIO(data))
    assert (read.title, read.description, read.author, read.creation_date) == (None,) * 4
    with pytest.raises(AttributeError):
        read.get_id()
    target = ModelBinary(title="kept", author="me")
    target.deserialize(io.BytesIO(data))
    assert (target.title, target.author) == ("kept", "me")
    assert target.body_compression is CompressionType.GZIP and target.get_model_dict() == {"a": 2}


ZLIB_BODY = zlib.compress(pickle.dumps({"a": 2}, protocol=3))


def record_bytes(**changes):
    """A record as the writer makes it, its entries changed as given (... leaves one out)."""
    record = {"meta_data": {"title": "t"}, "body_type": BinaryType.MODEL, "body_compression": CompressionType.ZLIB,
              "body": ZLIB_BODY, "body_crc32": zlib.crc32(ZLIB_BODY)}
    record.update(changes)
    return pickle.dumps({k: v for k, v in record.items() if v is not ...}, protocol=4)


@pytest.mark.parametrize("changes", [
    {"body": ZLIB_BODY[:5] + bytes([ZLIB_BODY[5] ^ 1]) + ZLIB_BODY[6:]},
    {"body_crc32": zlib.crc32(b"something else")},
    {"body_crc32": str(zlib.crc32(pickle.dumps({"a": 2})))},
    {"body_crc32": True},
    {"body": None},
    {"body": ...},
], ids=["changed-body", "other-checksum", "text-checksum", "truth-value", "no-body", "body-missing"])
def test_a_body_that_fails_its_checksum_is_refused(changes):
    data = record_bytes(**changes)
    for read in (lambda: ModelBinary.from_file_or_path(io.BytesIO(data)),
                 lambda: target.deserialize(io.BytesIO(data))):
        target = ModelBinary(title="kept")
        with pytest.raises(BinaryDeserializeException) as info:
            read()
        (inner,) = info.value.args
        assert isinstance(inner, ValueError) and str(inner).startswith("The model file is damaged")
        assert target.title == "kept" and target.body is None


def test_a_record_without_checksum_is_read_as_before():
    assert ModelBinary.from_file_or_path(io.BytesIO(record_bytes(body_crc32=...))).get_model_dict() == {"a": 2}
    assert ModelBinary.from_file_or_path(io.BytesIO(record_bytes())).get_model_dict() == {"a": 2}


def flipped(data, bit):
    changed = bytearray(data)
    changed[bit // 8] ^= 1 << (bit % 8)
    return bytes(changed)


def test_every_bit_of_a_written_file_is_refused_or_reads_the_same():
    """One bit flipped anywhere in a file: the record is refused, or every field and the model read
    back as written (a flip in the header's texts used to change them without a word)."""
    date = datetime.datetime(2023, 3, 5, 14, 7, 9, 123456)
    data = written(ModelBinary.from_model_dict({"a": 2, "w": [1.5, 2.5]}, body_compression=CompressionType.ZLIB,
                                               title="title", description="about", author="team",
                                               creation_date=date))
    fields = lambda b: (b.title, b.description, b.author, b.creation_date, b.body_compression, b.body)  # noqa: E731
    expected = fields(ModelBinary.from_file_or_path(io.BytesIO(data)))
    for bit in range(8 * len(data)):
        try:
            read = ModelBinary.from_file_or_path(io.BytesIO(flipped(data, bit)))
        except BinaryDeserializeException:
            continue
        assert fields(read) == expected, f"bit {bit} of {8 * len(data)}"
        assert read.get_model_dict() == {"a": 2, "w": [1.5, 2.5]}



def test_a_body_length_that_ends_the_record_early_is_damage():
    """A flipped bit in an uncompressed body's length makes the body's last instructions the
    record's: it ended there without its checksums, and the shortened body failed to load."""
    data = written(ModelBinary.from_model_dict({"a": 2, "bcd": 3}, body_compression=CompressionType.NONE))
    body = pickle.loads(data)["body"]
    assert body.endswith(b"u.") and len(body) & 2  # the items of a dict; bit 1 of the length is set
    at = data.index(body) - 1
    assert data[at - 1:at + 1] == b"C" + bytes([len(body)])  # SHORT_BINBYTES and its length
    with pytest.raises(BinaryDeserializeException) as info:
        ModelBinary.from_file_or_path(io.BytesIO(flipped(data, 8 * at + 1)))
    (inner,) = info.value.args
    assert isinstance(inner, ValueError)
    assert str(inner) == f"The model file is damaged: {len(data) - at - 1 - len(body)} bytes follow the end of its record."


BODY_BIT = 8 * 5


def damage_refused(data):
    """The texts of the damage that each way of reading the record `data` refuses it with."""
    for read in (lambda: ModelBinary.from_file_or_path(io.BytesIO(data)),
                 lambda: ModelBinary(title="kept").deserialize(io.BytesIO(data))):
        with pytest.raises(BinaryDeserializeException) as info:
            read()
        (inner,) = info.value.args
        assert isinstance(inner, ValueError)
        yield str(inner)


@pytest.mark.parametrize("changes, entry", [
    # A checksum whose key name changed turned the check off: the changed body loaded.
    ({"body": flipped(ZLIB_BODY, BODY_BIT), "body_crc32": ..., "body_crc33": zlib.crc32(ZLIB_BODY)}, "'body_crc33'"),
    ({"meta_data": ..., "meta_datb": {"title": "t"}}, "'meta_datb'"),
    ({"meta_data": {"titlf": "t"}}, "'titlf'"),
    ({1: 2}, "1"),
    ({"\udcff": 2}, "'\\udcff'"),
], ids=["checksum-key", "meta-data-key", "title-key", "not-a-text", "lone-surrogate"])
def test_an_unknown_entry_of_the_record_is_damage(changes, entry):
    record = {**pickle.loads(record_bytes()), **changes}
    data = pickle.dumps({k: v for k, v in record.items() if v is not ...}, protocol=4)
    for text in damage_refused(data):
        assert text.startswith("The model file is damaged") and text.endswith(f"unknown entry {entry}.")


@pytest.mark.parametrize("meta", [("t",), ["t"], "t", 5], ids=["tuple", "list", "text", "number"])
def test_a_meta_data_that_is_no_dictionary_is_damage(meta):
    for text in damage_refused(record_bytes(meta_data=meta)):
        assert text == f"The model file is damaged: its meta_data is a {type(meta).__name__}, not a dictionary."


@pytest.mark.parametrize("header", ["123", True, None, 0], ids=["text", "truth-value", "none", "other-number"])
def test_a_header_checksum_that_does_not_match_is_damage(header):
    with pytest.raises(BinaryDeserializeException) as info:
        ModelBinary.from_file_or_path(io.BytesIO(record_bytes(header_crc32=header)))
    assert str(info.value.args[0]).startswith("The model file is damaged: its header")


@pytest.mark.parametrize("n, refusal", [
    (20, "The model file is damaged: its header"),
    # deeper than any recursion over the values could go: refused before anything is built
    (200_000, "refused to load: the data nests objects more than 500 levels deep"),
], ids=["deeper-than-a-record", "deeper-than-the-loader-takes"])
def test_a_header_nested_deeper_than_a_record_is_damage(n, refusal):
    text = lambda t: b"X" + len(t).to_bytes(4, "little") + t.encode()  # noqa: E731
    nested = b"}" + (text("title") + b"}") * n + b"s" * n
    data = (b"\x80\x02}" + text("meta_data") + nested + b"s" + text("header_crc32") + b"K\x00s" + b".")
    with pytest.raises(BinaryDeserializeException) as info:
        ModelBinary.from_file_or_path(io.BytesIO(data))
    assert str(info.value.args[0]).startswith(refusal)


@pytest.mark.parametrize("record, message", [
    ([1, 2], "The model file's record is a list, not a dictionary."),
    ({}, "The model file's record has no entry 'body_type'."),
    ({"body_type": BinaryType.MODEL, "body": b"x"}, "The model file's record has no entry 'body_compression'."),
    ({"body_type": BinaryType.MODEL, "body_compression": CompressionType.NONE},
     "The model file's record has no entry 'body'."),
], ids=["list", "empty", "no-compression", "no-body"])
def test_a_record_of_the_wrong_structure_says_what_is_wrong(record, message):
    data = pickle.dumps(record, protocol=4)
    for read in (lambda: ModelBinary.from_file_or_path(io.BytesIO(data)),
                 lambda: ModelBinary(title="kept").deserialize(io.BytesIO(data))):
        with pytest.raises(BinaryDeserializeException, match=re.escape(message)) as info:
            read()
        assert str(info.value) == message
        assert isinstance(info.value, KeyError)  # a missing entry was a KeyError, and still is one


def test_a_path_like_is_a_path(tmp_path):
    data = written(ModelBinary.from_model_dict({"a": 1}, title="t"))
    path = tmp_path / "model.bin"
    path.write_bytes(data)
    assert ModelBinary.from_file_or_path(path).get_model_dict() == {"a": 1}
    assert ModelBinary.from_file_or_path(path).title == "t"


def test_record_without_body():
    data = written(ModelBinary(title="t"))
    read = ModelBinary.from_file_or_path(io.BytesIO(data))
    assert read.body is None
    with pytest.raises(AssertionError):
        read.get_body()
    with pytest.raises(TypeError, match="Argument 'body' has incorrect type"):
        ModelBinary().deserialize(io.BytesIO(data))


@pytest.mark.parametrize("call, name", [
    (lambda: ModelBinary.from_model_dict([1]), "d"),
    (lambda: Binary(body="text"), "body"),
    (lambda: Binary(title=1), "title"),
    (lambda: Binary(author=b"x"), "author"),
    (lambda: Binary()._set_body(None), "body"),
])
def test_argument_types(call, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        call()


def test_unserialisable_record_and_dictionary():
    binary = Binary(title="t")
    binary.creation_date = lambda: None
    fp = io.BytesIO()
    with pytest.raises(BinarySerializeException):
        binary.serialize(fp)
    assert fp.getvalue() == b""
    with pytest.raises((pickle.PicklingError, AttributeError)):
        ModelBinary.from_model_dict({"f": lambda: None})


@pytest.mark.parametrize("value", [[1], 5, (1,), "text"], ids=["list", "int", "tuple", "text"])
def test_model_body_must_be_a_dictionary(value):
    from orvane.complex.tarsk import TarskSynthesizer
    binary = ModelBinary(body=pickle.dumps(value))
    for read in (binary.get_model_dict, lambda: TarskSynthesizer.import_model(io.BytesIO(written(binary)))):
        with pytest.raises(TypeError, match=f"^Expected dict, got {type(value).__name__}$") as info:
            read()
        assert isinstance(info.value, pickle.UnpicklingError)  # refused as the body's other damage is
    assert ModelBinary(body=pickle.dumps(None)).get_model_dict() is None


def test_creation_dates_a_second_apart(monkeypatch):
    first = Binary(author="a")
    second = Binary(author="a", creation_date=first.creation_date + datetime.timedelta(seconds=1))
    assert first.get_id() != second.get_id()


# --- files that would change what the process shares -----------------------------------------------

def body_of(obj):
    """The instructions that push `obj`, without protocol header and stop (protocol 2: no frames)."""
    return pickle.dumps(obj, protocol=2)[2:-1]


def planted(target, state):
    """A stream that pushes `target` (instructions), BUILDs `state` on it, drops it, then holds a
    well-formed model record."""
    record = {"body_type": BinaryType.MODEL, "body_compression": CompressionType.NONE,
              "body": pickle.dumps({"a": 1}, protocol=3)}
    return b"\x80\x02" + target + body_of(state) + b"b0" + body_of(record) + b"."


GLOBAL = lambda module, name: b"c" + f"{module}\n{name}\n".encode()  # noqa: E731
ENUM = GLOBAL("orvane.common.yarrel", "CompressionType")


@pytest.fixture
def shared_state(monkeypatch):
    """Puts back what a loader that let a change through would leave behind."""
    import pandas as pd
    monkeypatch.setattr(Binary, "_max_body_size", Binary._max_body_size)
    monkeypatch.setattr(ModelBinary, "_max_body_size", 0, raising=False)
    monkeypatch.delattr(ModelBinary, "_max_body_size")
    monkeypatch.setattr(CompressionType.NONE, "_value_", "none")
    monkeypatch.setattr(pd.NaT, "planted", 0, raising=False)
    monkeypatch.delattr(pd.NaT, "planted")


@pytest.mark.parametrize("target, state", [
    (GLOBAL("orvane.common.yarrel", "Binary"), (None, {"_max_body_size": 1 << 40})),
    (GLOBAL("orvane.common.yarrel", "ModelBinary"), {"_max_body_size": 1 << 40}),
    (GLOBAL("builtins", "getattr") + ENUM + body_of("NONE") + b"\x86R", {"_value_": "zlib"}),
    (ENUM + body_of(("none",)) + b"R", {"_value_": "zlib"}),
    (GLOBAL("pandas.core.indexes.base", "_new_Index") + ENUM + body_of({"value": "none"}) + b"\x86R",
     {"_value_": "zlib"}),
    (GLOBAL("pandas._libs.tslibs.nattype", "__nat_unpickle") + b")R", {"planted": 1}),
], ids=["class-slot-state", "subclass-dict-state", "enum-member", "enum-by-value", "enum-through-new-index",
        "nat"])
def test_a_file_cannot_change_classes_or_shared_objects(shared_state, target, state):
    import pandas as pd
    data = planted(target, state)
    with pytest.raises(BinaryDeserializeException) as info:
        ModelBinary.from_file_or_path(io.BytesIO(data))
    assert isinstance(info.value.args[0], pickle.UnpicklingError)
    assert "which this load did not make" in str(info.value.args[0])
    with pytest.raises(pickle.UnpicklingError, match="which this load did not make"):
        ModelBinary(body=data).get_model_dict()  # the same stream as a model body
    assert Binary._max_body_size == 1 << 30 and ModelBinary._max_body_size == 1 << 30
    assert CompressionType.NONE.value == "none"
    assert not hasattr(pd.NaT, "planted")


def test_instances_a_file_makes_itself_keep_their_state():
    stored = {"kind": CompressionType.GZIP, "binary": Binary(title="t", creation_date=None),
              "when": datetime.datetime(2020, 1, 2), "array": np.arange(3.0)}
    data = pickle.dumps(stored, protocol=3)
    d = ModelBinary(body=data).get_model_dict()
    assert d["kind"] is CompressionType.GZIP and d["binary"].title == "t"
    assert d["when"] == stored["when"]
    np.testing.assert_array_equal(d["array"], stored["array"])


@pytest.mark.parametrize("data", [
    b"\x80\x02]" + b"(" + b"K\x01" + b"b.",    # BUILD with its target below the mark
    b"\x80\x02" + b"h\x05.",                   # a memo entry never stored
    b"\x80\x02" + b"\x82\x01.",                # an extension code
    b"\x80\x02" + b"K\x01Pid\n.",              # a persistent id
], ids=["underflow", "memo", "extension", "persistent-id"])
def test_malformed_bodies_are_refused(data):
    with pytest.raises(pickle.UnpicklingError, match="refused to load"):
        ModelBinary(body=data).get_model_dict()


class CountingStream(io.RawIOBase):
    """A stream of `size` zero bytes that counts what is read of it."""

    def __init__(self, size):
        self.size, self.given = size, 0

    def readable(self):
        return True

    def readinto(self, buffer):
        n = min(len(buffer), self.size - self.given)
        buffer[:n] = b"\0" * n
        self.given += n
        return n


def test_an_oversized_file_is_refused_before_it_is_read_whole(monkeypatch, tmp_path):
    monkeypatch.setattr(Binary, "_max_body_size", 1000)
    limit = 1000 + (1 << 20)  # the body and room for the descriptive fields
    stream = CountingStream(8 << 20)
    with pytest.raises(BinaryDeserializeException, match=f"larger than {limit} bytes"):
        ModelBinary.from_file_or_path(stream)
    assert stream.given <= limit + 1
    path = tmp_path / "big.bin"
    path.write_bytes(b"\0" * (limit + 1))
    with pytest.raises(BinaryDeserializeException, match=f"larger than {limit} bytes"):
        ModelBinary.from_file_or_path(str(path))
    with pytest.raises(BinaryDeserializeException, match=f"larger than {limit} bytes"):
        ModelBinary().deserialize(CountingStream(8 << 20))
    small = written(ModelBinary.from_model_dict({"a": 1}))
    assert ModelBinary.from_file_or_path(io.BytesIO(small)).get_model_dict() == {"a": 1}


def test_a_fresh_process_reads_a_model_dictionary_holding_pandas_objects(tmp_path):
    import subprocess
    import sys

    import pandas as pd
    path = tmp_path / "model.bin"
    with open(path, "wb") as fp:
        ModelBinary.from_model_dict({"index": pd.Index(["a", "b"]), "range": pd.RangeIndex(3),
                                     "when": pd.Timestamp("2021-01-01"), "never": pd.NaT}).serialize(fp)
    code = ("import sys; from orvane.common.yarrel import ModelBinary; "
            "d = ModelBinary.from_file_or_path(sys.argv[1]).get_model_dict(); "
            "print(list(d['index']), list(d['range']), d['when'].year, d['never'])")
    out = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True,
                         env={**os.environ}, check=False)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["['a',", "'b']", "[0,", "1,", "2]", "2021", "NaT"]
