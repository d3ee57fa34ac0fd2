"""The stored model files of tests/data/models changed as a crafted or damaged file could be, and a
worker that imports the changed files one after another in a child process.

A case is a plain record (JSON) that says how one file is made from a stored one: instructions of
the model body, of the outer record or of a stored transformer's pickle replaced, duplicated,
deleted, cut short, given another length or number, another allowed global or a deep nest around
them; or one value of the model dictionary replaced.  Every file is written with valid checksums:
bodies and dictionaries through the library's own writer; a record is changed either as written,
its header checksum as stored (a change of what it covers is damage, found after the record is
loaded), or as records were written before they had one, where nothing but the body's checksum
stands in the way.  The cases are drawn by a seeded generator, so that every run makes the same
files.

The semantic cases start from a model of each stored kind (a tabular one of every column kind that
keeps its own state, built in the run, and the stored event and time-series files) and replace one
reachable value, of the dictionary or of an object it restores, by an edge case of its type.

The worker imports each file under a small body cap and a data-size limit, synthesizes a few rows
(100 for the semantic cases) when the import succeeds, and prints how each case ended before it
starts the next; `run` starts a new worker after a case that killed or hung one, or that changed an
attribute of the library's modules or classes.  Only the library's own errors count as refusals
(`own_error`), at import and at synthesis.

A large run, and one case's traceback in this process:
    PYTHONPATH=build/python /usr/bin/python3 tests/python/model_mutations.py --seed 7 --cases 600
    PYTHONPATH=build/python /usr/bin/python3 tests/python/model_mutations.py case tabular/semantic/12 --seed 7
    PYTHONPATH=build/python /usr/bin/python3 tests/python/model_mutations.py case events/body/7
"""
import base64
import collections
import concurrent.futures
import ctypes
import faulthandler
import functools
import gc
import io
import json
import os
import pickle
import pickletools
import random
import re
import resource
import select
import signal
import subprocess
import sys
import time
import traceback
import warnings
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
MODELS = os.path.join(HERE, "..", "data", "models")
NAMES = ("tabular", "events", "series")
SEED = 20240611

# The body cap the worker sets: above each stored body (1.6 MB at most) and small enough that no
# load can build much under it.  A file is read no further than the cap plus 1 MiB.
CAP = 8 << 20
RECORD_ROOM = 1 << 20
# Every load may build this many times the bytes it reads, plus the room (and never more than its
# cap).
BUILD_PER_BYTE = 64
BUILD_ROOM = 64 << 10
# What a restore and a few rows' synthesis may take beside the loads: the stored weights copied into
# the engine (at most the body), and what an unchanged file grows a warm worker by (3-30 MB).
RESTORE_ROOM = CAP + (64 << 20)
# The worker's data-size limit above what it holds when warm: a load that asks for more fails
# with MemoryError instead of taking the machine's memory.
DATA_ROOM = 1 << 30

# ---- The stored files ----------------------------------------------------------------------------


@functools.lru_cache(maxsize=None)
def base(name, file=None):
    return Base(file or os.path.join(MODELS, f"{name}.model"))


class Base:
    """What the cases of one model file start from."""

    def __init__(self, file):
        from orvane.common.yarrel import ModelBinary
        with open(file, "rb") as fp:
            self.file = fp.read()
        binary = ModelBinary.from_file_or_path(io.BytesIO(self.file))
        self.fields = {k: getattr(binary, k) for k in ("title", "description", "author", "creation_date")}
        self.body = binary.get_body()
        self.model = binary.get_model_dict()
        self.transformers = [k for k, v in self.model.items() if type(v) is dict and "pickle" in v]

    @functools.cached_property
    def legacy_record(self):
        """The record as files were written before the header checksum: the body's checksum only."""
        from orvane.common.yarrel import BinaryType, CompressionType
        record = {"meta_data": dict(self.fields), "body_type": BinaryType.MODEL,
                  "body_compression": CompressionType.NONE, "body": self.body, "body_crc32": zlib.crc32(self.body)}
        return pickle.dumps(record, protocol=4)

    def stream(self, target, part):
        if target == "body":
            return self.body
        if target == "record":
            return self.file if part == "written" else self.legacy_record
        return base64.b64decode(self.model[part]["pickle"])


def model_classes():
    import orvane
    from orvane.complex.brisel import EventSynthesizer
    from orvane.complex.gorvath import KelmricSynthesizer
    return {"tabular": orvane.TarskSynthesizer, "events": EventSynthesizer, "series": KelmricSynthesizer}


def synthesize_few(name, synth, rows=None):
    """A few rows (5, 2 sequences, 4 steps), or `rows` rows, from the imported model."""
    import numpy as np
    import pandas as pd
    import torch
    np.random.seed(0)
    torch.manual_seed(0)
    if name == "tabular":
        return synth.synthesize(rows or 5)
    if name == "events":
        return synth.synthesize(rows or 2)
    steps = pd.DataFrame({"date": pd.date_range("2001-01-01", periods=rows or 4, freq="MS")})
    return synth.synthesize(rows or 4, df_exogenous=steps)


# ---- Instructions and their changes ----------------------------------------------------------------

# Instructions whose argument starts with its length, and that length's width in bytes.
LENGTH_WIDTH = {"SHORT_BINUNICODE": 1, "BINUNICODE": 4, "BINUNICODE8": 8, "SHORT_BINBYTES": 1, "BINBYTES": 4,
                "BINBYTES8": 8, "BYTEARRAY8": 8, "SHORT_BINSTRING": 1, "BINSTRING": 4, "LONG1": 1, "LONG4": 4,
                "FRAME": 8}
# Instructions whose argument is a number of a fixed width: an integer or a memo index.
NUMBER_WIDTH = {"BININT1": 1, "BININT2": 2, "BININT": 4, "BINGET": 1, "LONG_BINGET": 4, "BINPUT": 1,
                "LONG_BINPUT": 4}
TEXTS = ("SHORT_BINUNICODE", "BINUNICODE", "BINUNICODE8", "UNICODE")
CODES = sorted({op.code.encode("latin-1") for op in pickletools.opcodes})
# Deep nests around one value, as (prefix, suffix) repeated once per level: one-item tuples, lists
# and dictionaries ({0: {0: ...}}).
NESTS = {"tuple": (b"", b"\x85"), "list": (b"(", b"l"), "dict": (b"(K\x00", b"d")}
NEST_DEPTHS = (1_000, 30_000, 200_000)
# Globals that stored values name besides those the stored files hold.
MORE_GLOBALS = [("builtins", "getattr"), ("builtins", "set"), ("builtins", "frozenset"),
                ("collections", "OrderedDict"), ("copyreg", "_reconstructor"), ("datetime", "timezone"),
                ("re", "_compile"), ("pandas.core.indexes.range", "RangeIndex"),
                ("pandas.core.indexes.datetimes", "_new_DatetimeIndex"),
                ("pandas._libs.tslibs.nattype", "__nat_unpickle")]


class Ops:
    """The instructions of a stream: (opcode, argument, start, end), and its frames."""

    def __init__(self, data):
        listed = list(pickletools.genops(data))
        self.ops = [(op, arg, pos, listed[i + 1][2] if i + 1 < len(listed) else pos + 1)
                    for i, (op, arg, pos) in enumerate(listed)]
        self.frames = [(pos, arg) for op, arg, pos, _ in self.ops if op.name == "FRAME"]
        self.memo_size = sum(op.name in ("MEMOIZE", "BINPUT", "LONG_BINPUT", "PUT") for op, *_ in self.ops)

    def globals(self):
        """The (module, name) pairs the stream names, through GLOBAL or the two texts before
        STACK_GLOBAL (followed through the memo)."""
        memo, pushed, found = {}, [], set()
        for op, arg, _, _ in self.ops:
            if op.name == "GLOBAL":
                found.add(tuple(arg.split(" ", 1)))
            elif op.name == "STACK_GLOBAL" and len(pushed) >= 2 and all(isinstance(p, str) for p in pushed[-2:]):
                found.add((pushed[-2], pushed[-1]))
            if op.name in TEXTS:
                pushed.append(arg)
            elif op.name == "MEMOIZE":
                memo[len(memo)] = pushed[-1] if pushed else None
            elif op.name in ("BINPUT", "LONG_BINPUT"):
                memo[arg] = pushed[-1] if pushed else None
            elif op.name in ("BINGET", "LONG_BINGET"):
                pushed.append(memo.get(arg))
            elif op.name not in ("FRAME", "PROTO"):
                pushed.append(None)
        return found


def hexed(b):
    return {"b": b.hex()}


def with_frame(ops, start, end, pieces_len):
    """The splice that keeps the length of the frame holding [start, end) right after the bytes
    there become `pieces_len` long (an unpickler reads a frame whole)."""
    delta = pieces_len - (end - start)
    for pos, length in ops.frames:
        if pos + 9 <= start and end <= pos + 9 + length and delta:
            return [[pos + 1, pos + 9, [hexed((length + delta).to_bytes(8, "little"))]]]
    return []


def pieces_length(data, pieces):
    return len(piece_bytes(data, pieces))


def stream_change(rng, ops, data, pool):
    """One change of a stream's instructions: (description, splices), or None when the drawn kind
    has no instruction to change."""
    kind = rng.choices(["opcode", "duplicate", "delete", "truncate", "length", "number", "global", "nest"],
                       weights=[20, 12, 12, 8, 16, 16, 6, 10])[0]
    body = [o for o in ops.ops if o[0].name not in ("PROTO", "STOP")]
    if kind == "length":
        body = [o for o in body if o[0].name in LENGTH_WIDTH]
    elif kind == "number":
        body = [o for o in body if o[0].name in NUMBER_WIDTH]
    elif kind == "global":
        body = [o for o in body if o[0].name in ("GLOBAL", "STACK_GLOBAL")]
    elif kind == "nest":
        body = [o for o in body if not o[0].stack_before and len(o[0].stack_after) == 1
                and o[0].stack_after[0] is not pickletools.markobject and o[0].name != "FRAME"]
    if not body:
        return None
    op, arg, start, end = rng.choice(body)
    where = f"{op.name} at byte {start}"
    if kind == "opcode":
        code = rng.choice([c for c in CODES if c != op.code.encode("latin-1")])
        splice = [start, start + 1, [hexed(code)]]
        desc = f"{where}: opcode replaced by {code!r}"
    elif kind == "duplicate":
        splice = [end, end, [{"copy": [start, end]}]]
        desc = f"{where}: instruction repeated"
    elif kind == "delete":
        splice = [start, end, []]
        desc = f"{where}: instruction deleted"
    elif kind == "truncate":
        stop = rng.random() < 0.5
        return f"{where}: stream cut there{' and ended with STOP' if stop else ''}", \
            [[start, len(data), [hexed(b".")] if stop else []]]
    elif kind == "length":
        width = LENGTH_WIDTH[op.name]
        old = int.from_bytes(data[start + 1:start + 1 + width], "little")
        top = (1 << (8 * width)) - 1
        choices = {0, old - 1, old + 1, 2 * old + 3, top, 0x7FFFFFFF, 1 << 40}
        new = rng.choice(sorted(v for v in choices if 0 <= v <= top and v != old))
        splice = [start + 1, start + 1 + width, [hexed(new.to_bytes(width, "little"))]]
        desc = f"{where}: length {old} -> {new}"
        if op.name == "FRAME":
            return desc, [splice]
    elif kind == "number":
        width = NUMBER_WIDTH[op.name]
        old = int.from_bytes(data[start + 1:start + 1 + width], "little")
        top = (1 << (8 * width)) - 1
        memo = "GET" in op.name or "PUT" in op.name
        choices = {0, 1, top, top >> 1, old + 1, old - 1,
                   rng.randrange(max(ops.memo_size, 1)) if memo else rng.randrange(min(top, 1 << 16))}
        new = rng.choice(sorted(v for v in choices if 0 <= v <= top and v != old))
        splice = [start + 1, start + 1 + width, [hexed(new.to_bytes(width, "little"))]]
        desc = f"{where}: argument {old} -> {new}"
    elif kind == "global":
        module, name = rng.choice(pool)
        named = b"c" + module.encode() + b"\n" + name.encode() + b"\n"
        # STACK_GLOBAL takes its two texts off the stack; GLOBAL names its own.
        splice = [start, end, [hexed(named if op.name == "GLOBAL" else b"00" + named)]]
        desc = f"{where}: global {arg or 'named on the stack'} -> {module}.{name}"
    else:
        shape = rng.choice(sorted(NESTS))
        depth = rng.choice(NEST_DEPTHS)
        prefix, suffix = NESTS[shape]
        splice = [start, end, [{"rep": prefix.hex(), "n": depth}, {"copy": [start, end]},
                               {"rep": suffix.hex(), "n": depth}]]
        desc = f"{where}: value nested {depth} deep in {shape}s"
    return desc, with_frame(ops, splice[0], splice[1], pieces_length(data, splice[2])) + [splice]


def piece_bytes(data, pieces):
    out = []
    for p in pieces:
        if "b" in p:
            out.append(bytes.fromhex(p["b"]))
        elif "copy" in p:
            out.append(data[p["copy"][0]:p["copy"][1]])
        else:
            out.append(bytes.fromhex(p["rep"]) * p["n"])
    return b"".join(out)


def spliced(data, splices):
    out, at = [], 0
    for start, end, pieces in sorted(splices, key=lambda s: s[0]):
        out.append(data[at:start])
        out.append(piece_bytes(data, pieces))
        at = end
    out.append(data[at:])
    return b"".join(out)


# ---- Values of the model dictionary --------------------------------------------------------------

VALUES = ["none", "true", "zero", "minus-one", "huge-int", "size", "nan", "inf", "text", "bytes", "empty-list",
          "empty-dict", "empty-tuple", "list-for-dict", "dict-for-list", "range-index", "nested-list",
          "numpy-int", "numpy-nan"]
ARRAYS = ["array-flat", "array-extra-dim", "array-transposed", "array-int8", "array-object", "array-empty",
          "array-nan", "array-0d"]


def children(node):
    if type(node) is dict:
        return list(node.items())
    if type(node) in (list, tuple):
        return list(enumerate(node))
    return []


def pick_path(rng, model):
    """A path into the model dictionary (child positions), drawn from the top entries down: every
    entry has the same chance, and each level below is taken with chance 0.7."""
    path, names, node = [], [], model
    while True:
        items = children(node)
        if not items or (path and rng.random() < 0.3):
            return path, names, node
        pos = rng.randrange(len(items))
        path.append(pos)
        names.append(str(items[pos][0]))
        node = items[pos][1]


def replaced(node, path, value):
    """`node` with the value at `path` replaced: the containers on the way copied, the rest shared."""
    if not path:
        return value
    if type(node) is dict:
        key = list(node)[path[0]]
        out = dict(node)
        out[key] = replaced(node[key], path[1:], value)
        return out
    items = list(node)
    items[path[0]] = replaced(items[path[0]], path[1:], value)
    return tuple(items) if type(node) is tuple else items


def at_path(node, path):
    for pos in path:
        node = children(node)[pos][1]
    return node


def replacement(kind, old):
    import numpy as np
    import pandas as pd
    simple = {"none": None, "true": True, "zero": 0, "minus-one": -1, "huge-int": 2 ** 70, "size": 10 ** 9,
              "nan": float("nan"), "inf": float("inf"), "text": "x", "bytes": b"\x00\xff", "empty-list": [],
              "empty-dict": {}, "empty-tuple": (), "numpy-int": np.int64(-1), "numpy-nan": np.float64("nan")}
    if kind in simple:
        return simple[kind]
    if kind == "list-for-dict":
        return list(old.items()) if isinstance(old, dict) else [old]
    if kind == "dict-for-list":
        return {str(i): v for i, v in enumerate(old)} if isinstance(old, (list, tuple)) else {"value": old}
    if kind == "range-index":
        return pd.RangeIndex(0, 10 ** 12)
    if kind == "nested-list":
        for _ in range(400):  # as deep as the writer's pickler goes
            old = [old]
        return old
    if kind == "array-flat":
        return old.reshape(-1)
    if kind == "array-extra-dim":
        return old[None]
    if kind == "array-transposed":
        return np.ascontiguousarray(old.T)
    if kind == "array-int8":
        return old.astype(np.int8) if old.dtype.kind in "fiub" else np.zeros(old.shape, np.int8)
    if kind == "array-object":
        return old.astype(object) if old.size <= 50_000 else old.astype(np.int8, casting="unsafe")
    if kind == "array-empty":
        return np.empty((0,) + old.shape[1:], old.dtype)
    if kind == "array-nan":
        return np.full(old.shape, np.nan)
    if kind == "array-0d":
        return np.array(old.flat[0] if old.size else 0.0)
    raise AssertionError(kind)


# ---- Semantic mutations: one reachable value replaced by an edge case of its type ---------------------
#
# Every value a model file holds is reachable from its model dictionary: the dictionary's entries and
# items, the state (`__dict__`) of each of the library's objects in it, and the objects a stored
# transformer's "pickle" entry restores (read with the library's restricted loader, pickled again and
# put back as base64 after the change).  A case replaces one of them by an edge case of its type and
# writes the dictionary back with the library's writer, so that every checksum and every check of the
# stream's structure passes; the import must refuse the value with the library's own error, or import
# a model that synthesizes 100 rows.

SEMANTIC_SEED = 20240927
# The cases `make test` runs; a larger run takes its seed and count from the command line.
SEMANTIC_CASES = 240
SEMANTIC_ROWS = 100
# Synthesis of 100 rows from an imported model may grow the worker by no more than this.
SYNTHESIS_BOUND = 400 << 20
REPEATS = 5_000
# Patterns that cost the generator time or memory, that do not compile, or that it cannot expand.
PATTERNS = ["((a{100}){100}){100}", "((((a*)*)*)*)*", "a{1000000000}", "[a-z]{200000}", "(a|b|c){0,100000}",
            "AC[0-9", "(a)\\2", "(a)?(?(1)b|c)", "(?P<x>a)(?P=x)", "(?<=a)b", "\\b", "$^", "",
            # choices one after another that can match the same characters, and a set listed character
            # by character
            "^" + "(?:a|aa)" * 34 + "$", "[" + "".join(chr(0x4E00 + 2 * i) for i in range(30_000)) + "]{4}"]
# Texts of dtypes besides those stored: unknown, pandas' own, of huge item sizes, of other kinds.
DTYPES = ["nope", "category", "object", "O", "V1000000000", "<U1000000000", "S0", "float16", "int8", "bool",
          "datetime64[Y]", "m8[ns]", "complex128", "string", "datetime64[ns, UTC]", "f8,f8", "interval",
          "interval[int64, right]", "period[D]", "Sparse[int64]", "Sparse[float64]", "int64", "float64",
          "timedelta64[ns]", "datetime64[ns]"]
LOCALES = ["xx_YY", "en_US.UTF-8", "EN_us", "en_US,en_US"]
# A big dictionary's keys and a sequence's positions show as "*" in a value's pattern: one pattern for
# all the items of a list or all the categories of a map, so that every kind of value is drawn as
# often as every other however many items it comes in.
MANY_KEYS = 16


def own_object(v):
    """One of the library's objects, whose state the walk goes into."""
    return type(v).__module__.startswith("orvane") and hasattr(v, "__dict__") and not isinstance(v, type)


def held(node, key):
    """The values `node` holds, as (name, value): a dictionary's entries, a list's or tuple's items,
    one of the library's objects' state, and the object a stored "pickle" entry restores."""
    if type(node) is dict:
        return list(node.items())
    if type(node) in (list, tuple):
        return list(enumerate(node))
    if key == "pickle" and type(node) is str:
        return [("<restored>", restored(node))]
    if type(node) is Restored:
        return [("<restored>", node.obj)]
    if own_object(node):
        return list(vars(node).items())
    return []


def restored(text):
    from orvane._selftest.pattern_base import loads
    return loads(base64.b64decode(text))


class Restored:
    """The objects of a stored "pickle" entry while a case changes them, pickled again after."""

    def __init__(self, obj):
        self.obj = obj


def walk(model):
    """Every reachable value of a model dictionary: (positions, names, pattern, value)."""
    out = []

    def visit(node, key, path, names, pattern):
        out.append((path, names, pattern, node))
        items = held(node, key)
        many = type(node) in (list, tuple) or (type(node) is dict and len(node) > MANY_KEYS)
        for pos, (k, v) in enumerate(items):
            visit(v, k, path + [pos], names + [str(k)], pattern + ["*" if many else str(k)])

    visit(model, None, [], [], [])
    return out


def edge_kinds(value, texts, key=""):
    """The edge cases of the value's type, in families (each family drawn alike, then one of it); a
    value whose name says it is a pattern, a dtype or a locale draws those of its kind more often."""
    families = type_edges(value, texts)
    named = {"pattern": [f"pattern:{x}" for x in PATTERNS], "dtype": [f"dtype:{x}" for x in DTYPES],
             "locale": [f"locale:{x}" for x in LOCALES]}
    for word, kinds in named.items():
        if word in key.lower():
            if type(value) is str:
                families += [kinds] * 3
            elif value is None or type(value) is list:
                families += [[f"list:{x}" for x in LOCALES]] * 3
    return families


def type_edges(value, texts):
    import numpy as np
    import pandas as pd
    t = type(value)
    families = [["none"]]
    if value is None:
        return [["zero", "text:x", "empty-list", "empty-dict"]]
    if t is bool or t is np.bool_:
        families.append(["flipped", "int-for-bool"])
    elif isinstance(value, (int, np.integer)):
        families += [["zero", "one", "minus-one"], ["int64-min", "int64-max", "2**64", "10**30"],
                     ["10**9", "times-5000"], ["nan"]]
    elif isinstance(value, (float, np.floating)):
        families += [["nan", "inf", "-inf"], ["zero", "negative", "tiny"], ["1e308", "-1e308", "times-5000"]]
    elif t is str:
        families += [["empty", "one-char", "repeated", "nul"], [f"text:{x}" for x in texts],
                     [f"pattern:{x}" for x in PATTERNS], [f"dtype:{x}" for x in DTYPES],
                     [f"locale:{x}" for x in LOCALES]]
    elif t in (list, tuple):
        families += [["empty", "one", "repeated", "doubled", "reversed"], ["cycle"]]
    elif t is dict:
        families += [["empty", "one", "repeated-value"], ["cycle"]]
    elif t is np.ndarray:
        families += [["empty", "one", "repeated"], ["nan", "inf", "negative", "huge", "zero"],
                     ["dtype:int8", "dtype:object", "dtype:float32", "dtype:<U1", "dtype:bool", "dtype:uint64"],
                     ["flat", "extra-dim"]]
    elif isinstance(value, (np.datetime64, np.timedelta64, pd.Timestamp, pd.Timedelta)):
        families += [["nat", "max", "min"]]
    elif isinstance(value, pd.Index):
        families += [["empty", "one", "repeated", "with-nan"]]
    elif isinstance(value, type):
        families += [["text:x"]]
    elif own_object(value):
        families += [["class", "state-for-object", "empty-state"], ["cycle"]]
    return families


def edge(kind, old, above):
    """The edge case `kind` of the value `old`; `above` holds the containers and objects on the way to
    it (of its stored stream), which a cycle goes back to."""
    import numpy as np
    import pandas as pd
    name, _, arg = kind.partition(":")
    if name == "none":
        return None
    if name == "cycle":
        return above[-1]
    if name == "text":
        return arg
    if name == "list":  # a list of the texts given, a comma between two
        return arg.split(",")
    if name == "json":  # the value the text writes
        return json.loads(arg)
    if old is None:
        return {"zero": 0, "empty-list": [], "empty-dict": {}}[name]
    if name in ("pattern", "dtype", "locale"):
        if type(old) is np.ndarray:
            return old.astype(arg) if old.dtype.kind in "biuf" or arg == "object" else np.zeros(old.shape, arg)
        return arg
    if type(old) is np.ndarray:
        return array_edge(name, old)
    if isinstance(old, (bool, np.bool_)):
        return {"flipped": not old, "int-for-bool": int(old)}[name]
    if isinstance(old, (int, np.integer, float, np.floating)):
        return number_edge(name, old)
    if type(old) is str:
        return {"empty": "", "one-char": old[:1] or "x", "repeated": (old or "x") * REPEATS, "nul": "\x00"}[name]
    if type(old) in (list, tuple):
        items = {"empty": [], "one": list(old[:1]) or [None], "repeated": [old[0] if old else None] * REPEATS,
                 "doubled": list(old) * 2, "reversed": list(old)[::-1]}[name]
        return type(old)(items)
    if type(old) is dict:
        first = list(old.items())[:1]
        if name == "repeated-value":  # every key given the first key's value
            return {k: first[0][1] for k in old}
        return {"empty": {}, "one": dict(first)}[name]
    if isinstance(old, (np.datetime64, np.timedelta64)):
        unit = np.datetime_data(old.dtype)[0]
        top = np.iinfo(np.int64).max  # the smallest int64 is NaT itself
        return type(old)("NaT", unit) if name == "nat" else type(old)(top if name == "max" else -top, unit)
    if isinstance(old, (pd.Timestamp, pd.Timedelta)):
        return {"nat": pd.NaT, "max": type(old).max, "min": type(old).min}[name]
    if isinstance(old, pd.Index):
        return {"empty": old[:0], "one": old[:1], "repeated": old[:1].repeat(REPEATS),
                "with-nan": pd.Index(list(old[:-1]) + [np.nan])}[name]
    if own_object(old):
        if name == "class":
            return type(old)
        if name == "state-for-object":
            return dict(vars(old))
        if name == "empty-state":
            return type(old).__new__(type(old))
    raise AssertionError(kind)


def number_edge(name, old):
    import numpy as np
    values = {"zero": 0, "one": 1, "minus-one": -1, "int64-min": -2 ** 63, "int64-max": 2 ** 63 - 1,
              "2**64": 2 ** 64, "10**30": 10 ** 30, "10**9": 10 ** 9, "times-5000": old * REPEATS,
              "nan": float("nan"), "inf": float("inf"), "-inf": float("-inf"), "negative": -abs(old) - 1,
              "tiny": 5e-324, "1e308": 1e308, "-1e308": -1e308}
    new = values[name]
    if isinstance(old, np.generic):  # a NumPy number stays one where its type holds the value
        try:
            with np.errstate(all="ignore"):
                cast = type(old)(new)
            if cast == new or (new != new and cast != cast):
                return cast
        except (OverflowError, ValueError):
            pass
    elif isinstance(old, float):
        return float(new)
    return new


def array_edge(name, old):
    import numpy as np
    numeric = old.dtype.kind in "iuf"
    if name == "empty":
        return old[:0]
    if name == "one":
        return old[:1]
    if name == "repeated":
        return np.repeat(old[:1], REPEATS, axis=0) if old.ndim else np.repeat(old, REPEATS)
    if name == "flat":
        return old.reshape(-1)
    if name == "doubled":
        return np.concatenate([old, old]) if old.ndim else np.repeat(old, 2)
    if name == "extra-dim":
        return old[None]
    if name == "negative":
        return -np.abs(old) - 1 if numeric else np.full(old.shape, -1.0)
    if name == "zero":
        return np.zeros_like(old) if numeric else np.zeros(old.shape)
    if name == "huge" and old.dtype.kind in "iu":
        return np.full(old.shape, np.iinfo(old.dtype).max, old.dtype)
    fill = {"nan": np.nan, "inf": np.inf, "huge": 1e308}[name]
    # NaN and inf of a float array keep its dtype; any other array becomes float64
    return np.full(old.shape, fill, old.dtype if old.dtype.kind == "f" else np.float64)


def mutated(node, key, path, kind, above, seen):
    """`node` (a value the stored key `key` holds) with the value at `path` replaced by the edge case
    `kind`: containers and objects changed in place, tuples made anew.  A value that `seen` shows
    changed already (one object held in two places) is left as it is."""
    if not path:
        return edge(kind, node, above)
    if type(node) is Restored:  # a stream of its own: a cycle stays inside it
        node.obj = mutated(node.obj, "<restored>", path[1:], kind, [], seen)
        return node
    k, child = held(node, key)[path[0]]
    if len(path) == 1:
        if (id(node), k) in seen:
            return node
        seen.add((id(node), k))
    keeps = type(node) in (dict, list) or own_object(node)
    new = mutated(child, k, path[1:], kind, above + [node] if keeps else above, seen)
    if type(node) is tuple:
        return node[:k] + (new,) + node[k + 1:]
    if own_object(node):
        vars(node)[k] = new
    else:
        node[k] = new
    return node


def changed_model(d, changes):
    """The model dictionary `d` with each (path, edge case) of `changes` made: the "pickle" entries
    the paths go through restored once, changed, and pickled again."""
    opened = []
    for path, _ in changes:
        node, key = d, None
        for pos in path:
            k, child = held(node, key)[pos]
            if k == "pickle" and type(child) is str and type(node) is dict:
                node[k] = child = Restored(restored(child))
                opened.append(node)
            node, key = child, k
    seen = set()
    for path, kind in changes:
        d = mutated(d, None, path, kind, [], seen)
    for node in reversed(opened):
        node["pickle"] = base64.b64encode(pickle.dumps(node["pickle"].obj, protocol=4)).decode()
    return d


def texts_of(values, limit=12):
    """A few short texts the model holds (its column names, classes, kinds), to put in another's place."""
    found = sorted({v for v in values if type(v) is str and 0 < len(v) <= 40})
    step = max(len(found) // limit, 1)
    return found[::step][:limit]


def build_rich_tabular(path):
    """A small tabular model of every column kind that stores its own state: a formatted text, an
    identifier made by a sequence, a person, dates, truth values, categories and numbers."""
    import numpy as np
    import pandas as pd
    import torch
    import orvane
    from orvane.config import PersonLabels, TarskConfig
    from orvane.metadata.value.annotation import Person
    from orvane.metadata.value.formatted import FormattedString
    from orvane.model.models.string import SequentialFormattedString
    n = 60
    rng = np.random.default_rng(0)
    df = pd.DataFrame({
        "code": [f"{'AB'[i % 2]}{'XY'[i % 3 % 2]}{i % 10}{i * 7 % 10}{i * 3 % 10}" for i in range(n)],
        "ident": [f"id{i:04d}" for i in range(n)],
        "title": (["Mr", "Mrs", "Ms"] * n)[:n],
        "first": (["Ann", "Bob", "Cid", "Dee"] * n)[:n],
        "day": pd.date_range("2020-01-01", periods=n, freq="D"),
        "flag": [bool(i % 3) for i in range(n)],
        "cat": pd.Categorical((["a", "b", "c"] * n)[:n]),
        "x": rng.normal(size=n),
        "k": rng.integers(0, 100, size=n),
    })
    np.random.seed(0)
    torch.manual_seed(0)
    person = Person("person", labels=PersonLabels(title="title", firstname="first"))
    meta = orvane.MetaExtractor.extract(df, annotations=[person],
                                        type_overrides=[FormattedString("code", pattern="[A-B][X-Y][0-9]{3}")])
    synth = orvane.TarskSynthesizer(meta, config=TarskConfig(capacity=8, latent_size=4),
                                    type_overrides=[SequentialFormattedString(meta["ident"], length=4, prefix="id")])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        synth.learn(df, num_iterations=5)
    with open(path, "wb") as fp:
        synth.export_model(fp)


def semantic_files(workdir):
    """The model file each kind's cases start from: the tabular one built in `workdir`."""
    rich = os.path.join(workdir, "rich.model")
    if not os.path.exists(rich):
        build_rich_tabular(rich)
    return {"tabular": rich, "events": os.path.join(MODELS, "events.model"),
            "series": os.path.join(MODELS, "series.model")}


def semantic_cases(workdir, seed=SEMANTIC_SEED, count=SEMANTIC_CASES, only=None):
    """`count` seeded cases over the reachable values of the three kinds' models: the patterns of
    values (a list's items or a big map's entries as one) in a shuffled order, round after round, one
    value of each and one edge case of its type.  `only` (a regular expression) keeps the values whose
    path it matches."""
    rng = random.Random(seed)
    files = semantic_files(workdir)
    patterns, texts, related = [], {}, {}
    for name, file in files.items():
        values = walk(base(name, file).model)
        texts[name] = texts_of(v for *_, v in values)
        related[name] = related_values(values)
        grouped = collections.defaultdict(list)
        for path, names, pattern, value in values:
            if path and (only is None or re.search(only, "/".join(names))):  # its top entry, last two names
                grouped[(pattern[0], *pattern[-2:])].append((path, names, value))
        patterns += [(name, members) for _, members in sorted(grouped.items())]
    out, order = [], []
    for k in range(count):
        if not order:
            order = list(range(len(patterns)))
            rng.shuffle(order)
        if k % RELATED_EVERY == RELATED_EVERY - 1 and only is None:
            name = NAMES[k // RELATED_EVERY % len(NAMES)]
            changes, desc = related_change(rng, related[name], texts[name])
            out.append({"id": f"{name}/semantic/{k}", "model": name, "file": files[name], "target": "semantic",
                        "changes": changes, "desc": desc})
            continue
        name, members = patterns[order.pop()]
        path, names, value = rng.choice(members)
        kind = rng.choice(rng.choice(edge_kinds(value, texts[name], "/".join(names[-2:]))))
        out.append({"id": f"{name}/semantic/{k}", "model": name, "file": files[name], "target": "semantic",
                    "path": path, "edge": kind, "desc": f"{'/'.join(names)} ({type(value).__name__}) -> {cut(kind)}"})
    return out


def cut(text, n=60):
    return text if len(text) < n else text[:n - 3] + "..."


# Every RELATED_EVERY-th semantic case changes values that agree with each other together, so that
# the checks of their agreement are tried and not only each value's own: a column's metadata in
# every copy the model holds (the frame metadata's, the frame model's, each column model's, the
# transformers'), a dtype step's dtype with its categories, a cluster's count of codes with its code
# book and its map of categories to codes.
RELATED_EVERY = 5
DTYPE_STEPS = [("dtype:category", "json:[1, 2]"), ("dtype:category", 'json:["a", "b"]'),
               ("dtype:category", "json:[]"), ("dtype:category", "json:[null]"), ("dtype:category", "none"),
               ("dtype:interval", "none"), ("dtype:period[D]", "none"), ("dtype:Sparse[int64]", "none"),
               ("dtype:int64", 'json:["a", "b"]')]
CLUSTER_CHANGES = [{"codes": "one", "book": "one"}, {"codes": "json:20", "book": "doubled"},
                   {"codes": "one", "book": "one", "custmap": "one"}, {"codes": "zero", "book": "empty", "custmap": "empty"},
                   {"codes": "json:2", "custmap": "repeated-value"}]


def same(a, b):
    import numpy as np
    if type(a) is not type(b):
        return False
    try:
        return bool(np.array_equal(a, b)) if type(a) is np.ndarray else bool(a == b)
    except Exception:  # noqa: BLE001: values that do not compare are not copies
        return False


def related_values(values):
    """The values of a model that agree with each other, by family: "copies" (a column's value in
    each copy of its metadata: the same value under the same names below the column), "dtype steps"
    (the paths of a dtype step's dtype and categories) and "clusters" (a cluster's fields' paths)."""
    by_names = {tuple(names): path for path, names, _, _ in values}
    copies = collections.defaultdict(list)
    steps, clusters = [], []
    for path, names, _, value in values:
        marks = [j for j in range(len(names) - 1) if names[j] in ("children", "_children")]
        if marks:
            j = marks[-1]
            rest = tuple(n.lstrip("_") for n in names[j + 2:] if n != "meta")
            copies[names[j + 1], rest].append((path, names, value))
        if names and names[-1] == "orig_dtype" and (*names[:-1], "_orig_categories") in by_names:
            steps.append((path, by_names[(*names[:-1], "_orig_categories")], names))
        if names and names[-1] == "codes" and all((*names[:-1], f) in by_names for f in ("book", "custmap")):
            clusters.append(({f: by_names[(*names[:-1], f)] for f in ("codes", "book", "custmap")}, names[:-1]))
    groups = collections.defaultdict(list)
    for (column, rest), members in sorted(copies.items()):
        agreeing = [m for m in members if same(m[2], members[0][2])]
        if len(agreeing) > 1:  # drawn by the names below the column, a list's items as one
            groups[tuple(re.sub(r"^\d+$", "*", n) for n in rest)].append(agreeing)
    return {"copies": dict(groups), "dtype steps": steps, "clusters": clusters}


def related_change(rng, related, texts):
    """One change of values that agree: (changes, description)."""
    family = rng.choice([f for f in sorted(related) if related[f]])
    if family == "copies":
        members = rng.choice(related["copies"][rng.choice(sorted(related["copies"]))])
        path, names, value = members[0]
        kind = rng.choice(rng.choice(edge_kinds(value, texts, "/".join(names[-2:]))))
        return [[p, kind] for p, _, _ in members], \
            f"{'/'.join(names)} ({type(value).__name__}) and its {len(members) - 1} copies -> {cut(kind)}"
    if family == "dtype steps":
        dtype_path, categories_path, names = rng.choice(related["dtype steps"])
        dtype, categories = rng.choice(DTYPE_STEPS)
        return [[dtype_path, dtype], [categories_path, categories]], \
            f"{'/'.join(names)} -> {dtype}, its categories -> {categories}"
    paths, names = rng.choice(related["clusters"])
    change = rng.choice(CLUSTER_CHANGES)
    return [[paths[f], kind] for f, kind in sorted(change.items())], \
        f"{'/'.join(names)}: " + ", ".join(f"{f} -> {kind}" for f, kind in sorted(change.items()))


# ---- The cases -------------------------------------------------------------------------------------

PER_MODEL = {"body": 40, "record": 16, "transformer": 16, "value": 60}


def cases(seed=SEED):
    """The seeded cases: per stored file, the file unchanged and then its changes."""
    import numpy as np
    rng = random.Random(seed)
    bases = {name: base(name) for name in NAMES}
    streams = {}

    def ops_of(name, target, part):
        if (name, target, part) not in streams:
            streams[name, target, part] = Ops(bases[name].stream(target, part))
        return streams[name, target, part]

    pool = set(MORE_GLOBALS)
    for name in NAMES:
        pool |= ops_of(name, "body", None).globals() | ops_of(name, "record", "written").globals()
        for part in bases[name].transformers:
            pool |= ops_of(name, "transformer", part).globals()
    pool = sorted(pool)
    out = []
    for name in NAMES:
        out.append({"id": f"{name}/unchanged", "model": name, "target": "unchanged", "desc": "the stored file"})
        for target, count in PER_MODEL.items():
            for k in range(count):
                case = {"id": f"{name}/{target}/{k}", "model": name, "target": target}
                if target == "value":
                    path, names, old = pick_path(rng, bases[name].model)
                    kind = rng.choice(ARRAYS if isinstance(old, np.ndarray) and rng.random() < 0.6 else VALUES)
                    case.update(path=path, value=kind, desc=f"{'/'.join(names)} -> {kind}")
                else:
                    if target == "body":
                        part = None
                        compression = rng.choices(["NONE", "ZLIB", "GZIP", "LZMA"], weights=[7, 1, 1, 1])[0]
                        where = f"body ({compression.lower()})"
                    elif target == "record":
                        part, compression = rng.choice(["written", "legacy"]), None
                        where = f"{part} record"
                    else:
                        part, compression = rng.choice(bases[name].transformers), None
                        where = f"{part}'s pickle"
                    ops = ops_of(name, target, part)
                    change = None
                    while change is None:
                        change = stream_change(rng, ops, bases[name].stream(target, part), pool)
                    case.update(part=part, splices=change[1], compression=compression, desc=f"{where}: {change[0]}")
                out.append(case)
    return out


def written_body(name, body, compression):
    from orvane.common.yarrel import CompressionType, ModelBinary
    fp = io.BytesIO()
    ModelBinary(body=body, body_compression=CompressionType[compression], **base(name).fields).serialize(fp)
    return fp.getvalue()


def written_model(name, d):
    from orvane.common.yarrel import ModelBinary
    fp = io.BytesIO()
    ModelBinary.from_model_dict(d, **base(name).fields).serialize(fp)
    return fp.getvalue()


def file_of(case):
    """The bytes of the case's model file, and the model dictionary they hold as far as it is
    known (the stored one where only instructions of the body or record changed)."""
    name, target = case["model"], case["target"]
    b = base(name)
    if target in ("unchanged", "probe"):
        return b.file, b.model
    if target == "semantic":
        from orvane.common.yarrel import ModelBinary
        b = base(name, case["file"])
        fresh = ModelBinary.from_file_or_path(io.BytesIO(b.file)).get_model_dict()
        d = changed_model(fresh, case.get("changes") or [[case["path"], case["edge"]]])
        fp = io.BytesIO()
        ModelBinary.from_model_dict(d, **b.fields).serialize(fp)
        return fp.getvalue(), d
    if target == "value":
        d = replaced(b.model, case["path"], replacement(case["value"], at_path(b.model, case["path"])))
        return written_model(name, d), d
    data = spliced(b.stream(target, case.get("part")), case["splices"])
    if target == "body":
        return written_body(name, data, case["compression"]), b.model
    if target == "record":
        return data, b.model
    part = case["part"]
    d = replaced(b.model, [list(b.model).index(part)], {**b.model[part], "pickle": base64.b64encode(data).decode()})
    return written_model(name, d), d


def growth_bound(d):
    """What importing a model file may grow the worker by: the record's load (at most the cap and
    the record's other fields), the body's (at most the cap), the load of each stored transformer
    that the model dictionary `d` holds (by the bytes of its pickle), and the restore's room."""
    inner = 0
    for v in d.values():
        if type(v) is dict and isinstance(v.get("pickle"), str):
            inner += BUILD_PER_BYTE * (len(v["pickle"]) * 3 // 4) + BUILD_ROOM
    return 2 * CAP + RECORD_ROOM + inner + RESTORE_ROOM


# ---- The worker ---------------------------------------------------------------------------------------


def status(key):
    with open("/proc/self/status") as fp:
        for line in fp:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(key)


@functools.lru_cache(maxsize=None)
def libc():
    return ctypes.CDLL("libc.so.6")


def settle():
    """Frees what the last case left and starts a new peak, so that a case's peak is its own."""
    gc.collect()
    libc().malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as fp:
        fp.write("5")


# How the library's own refusals and clear errors begin: the model file's checks ("The model file's
# entry ... is ...", "The model file has no entry ...", "The model file cannot be restored: ...", "The
# model file is damaged: ...") and the restricted unpickler's ("refused to load ...").
OWN_TEXTS = ("The model file", "refused to load")


def own_error(e):
    """Whether `e` is one of the library's own errors: an exception class of the library's modules
    (BinaryDeserializeException, IncompatibleSynthesizerVersion, the missing and mistyped entries'
    classes, the exceptions modules' classes), or a ValueError, TypeError, KeyError or
    pickle.UnpicklingError whose text starts as the library's refusals do.  Anything else (a raw
    re.error, `KeyError: 3.0`, pybind11's RuntimeError, MemoryError, RecursionError, the unpickler's
    own UnpicklingError) is a fault, at import as at synthesis."""
    if is_memory(e):
        return False
    if type(e).__module__.startswith("orvane"):
        return True
    text = e.args[0] if e.args and isinstance(e.args[0], str) else ""
    return isinstance(e, (ValueError, TypeError, KeyError, pickle.UnpicklingError)) and text.startswith(OWN_TEXTS)


def is_memory(e):
    return isinstance(e, MemoryError) or (isinstance(e, RuntimeError) and "can't allocate memory" in str(e))


# The text of the refusal the restore's catch-all makes of what a restore raised (the original its
# cause): a stored value that reaches it passed every check of the import.
CATCH_ALL = re.compile(r"The model file(?:'s entry .*?)? cannot be restored: ", re.S)


def caught_by_restore(e):
    """Whether `e` is the refusal the import's catch-all made of an error its restore raised."""
    text = e.args[0] if e.args and isinstance(e.args[0], str) else ""
    return e.__cause__ is not None and CATCH_ALL.match(text) is not None


def ending(e):
    """How an exception ends an import: refused (the library's own error), refused by the restore's
    catch-all, memory, or a raw error."""
    if is_memory(e):
        return "memory"
    if not own_error(e):
        return "raw"
    return "catch-all" if caught_by_restore(e) else "refused"


def probe(kind, bound, classes):
    """What a probe case does in place of an import (the harness's own test); a model that the
    calls after an import are made on, or None."""
    if kind == "signal":
        os.kill(os.getpid(), signal.SIGSEGV)
    if kind == "hang":
        time.sleep(3600)
    if kind == "grow":
        global _held
        _held = bytearray(bound + (32 << 20))
        return None
    if kind == "change":
        from orvane.common.yarrel import Binary
        Binary._max_body_size = 1 << 40
        return None
    if kind == "value-error":  # a ValueError of no check of the library's is no refusal
        raise ValueError("empty range for randrange()")
    if kind == "refuse":
        raise ValueError("The model file's entry 'probe' is a probe, not a value.")
    if kind == "catch-all":  # a restore that raises: the import's catch-all makes it a refusal
        cls = classes["series"]
        kept = vars(cls)["_from_dict"]

        def restore(_, d):
            raise TypeError("a probe's restore cannot take its entry")
        cls._from_dict = classmethod(restore)
        try:
            return cls.import_model(io.BytesIO(base("series").file))
        finally:
            cls._from_dict = kept
    if kind == "unfitted":  # a model that imports, and whose export says it was never fitted
        from orvane.model.exceptions import ModelNotFittedError
        synth = classes["series"].import_model(io.BytesIO(base("series").file))

        def export_model(*args, **kwargs):
            raise ModelNotFittedError("The probe's model was not fitted.")
        synth.export_model = export_model
        return synth
    raise KeyError("a probe's raw error")


_held = None


def category_shares(synth):
    """Shares of a category column of the model, as a user asks the conditional sampler for them:
    the first two categories of the first histogram, half each (or all of one); None when the model
    holds no histogram of categories."""
    for model in synth._df_model.children:
        categories = getattr(model, "categories", None)
        if type(model).__name__ == "Histogram" and isinstance(categories, list) and categories:
            # a user writes the categories as Python's values (the shares take texts and numbers)
            picked = [c.item() if hasattr(c, "item") else c for c in categories[:2]]
            return {model.name: [(c, 1.0 / len(picked)) for c in picked]}
    return None


def with_missing_cells(df):
    """The first 20 rows of `df` with every fifth cell of each column missing (a column's cells
    shifted by its position)."""
    out = df.head(20).copy()
    for k, column in enumerate(out.columns):
        out.loc[out.index[k % 5::5], column] = None
    return out


def calls_after_import(name, synth, df, classes, rows):
    """The calls a user makes on an imported model, as (phase, call): for a tabular model,
    conditional sampling by shares, imputation of missing cells and the sanitizer, each on frames
    of the model's own rows `df`; for every model, its export and a second import that must
    synthesize."""
    import orvane
    calls = []
    if name == "tabular":
        shares = category_shares(synth)
        if shares is not None:
            calls.append(("conditional",
                          lambda: orvane.ConditionalSampler(synth).synthesize(AFTER_ROWS, explicit_marginals=shares)))
        calls.append(("impute", lambda: orvane.DataImputer(synth).impute_nans(with_missing_cells(df))))
        calls.append(("sanitize", lambda: orvane.Sanitizer(synth, df.head(AFTER_ROWS)).synthesize(AFTER_ROWS)))

    def again():
        fp = io.BytesIO()
        synth.export_model(fp)
        return synthesize_few(name, classes[name].import_model(io.BytesIO(fp.getvalue())), rows)
    calls.append(("export", again))
    return calls


# The rows the calls after an import draw, sample or take as original.
AFTER_ROWS = 50


def measured(result, phase, call):
    """Runs one call of the case as its phase, with its growth; what it raised, or None."""
    say(f"{phase} {result['i']}")
    result["phase"] = phase
    settle()
    before, started = status("VmRSS"), time.monotonic()
    try:
        out = call()
        raised = None
    except Exception as e:  # noqa: BLE001: every exception is sorted
        out, raised = None, e
    result["grown_at"][phase] = status("VmHWM") - before
    result.setdefault("took_at", {})[phase] = round(time.monotonic() - started, 3)
    return out, raised


def run_case(case, classes):
    """Writes the case's file, imports it, synthesizes from what it gives and makes the calls after
    an import on it; the result without its case.  After an import every error is a fault."""
    name = case["model"]
    result = {"phase": "write", "ended": "synthesized", "i": case["i"], "grown_at": {}}
    try:
        data, d = file_of(case)
    except Exception as e:  # noqa: BLE001: a value the writer cannot store is in no file
        return dict(result, ended="unwritten", **error_fields(e))
    result.update(phase="import", bound=growth_bound(d))
    del d
    settle()
    before = status("VmRSS")
    try:
        if case["target"] == "probe":
            synth = probe(case["probe"], result["bound"], classes)
        else:
            synth = classes[name].import_model(io.BytesIO(data))
    except Exception as e:  # noqa: BLE001: every exception is sorted
        synth = None
        result.update(ended=ending(e), **error_fields(e))
    result["grown"] = status("VmHWM") - before
    global _held
    _held = None
    if synth is None:
        return result
    rows = SEMANTIC_ROWS if case["target"] == "semantic" else None
    df, raised = measured(result, "synthesize", lambda: synthesize_few(name, synth, rows))
    calls = [] if raised else calls_after_import(name, synth, df, classes, rows)
    if case.get("calls") == "one" and calls:  # one call per case, each call in turn
        calls = [calls[case["i"] % len(calls)]]
    for phase, call in calls:
        if raised:
            break
        _, raised = measured(result, phase, call)
    if raised is not None:
        result.update(ended="memory" if is_memory(raised) else "after import", **error_fields(raised))
    del synth, df, calls
    return result


def shown_state(v):
    """What of a module's or class's value a case must leave as it is: a plain value itself, a small
    container of plain values its identity and items, anything else its identity."""
    plain = (int, float, str, bytes, bool, type(None))
    if isinstance(v, plain):
        return repr(v)[:200]
    if type(v) in (list, tuple, set, frozenset, dict) and len(v) <= 64:
        items = list(v.items()) if type(v) is dict else list(v)
        flat = [x for item in items for x in (item if type(v) is dict else (item,))]
        if all(isinstance(x, plain) for x in flat):
            return (id(v), repr(v)[:400])
        return (id(v), len(v))
    return id(v)


def module_state():
    """The attributes of the library's modules and classes, as `shown_state` shows them."""
    import types
    out = {}
    for mname, mod in list(sys.modules.items()):
        if not mname.startswith("orvane") or not isinstance(mod, types.ModuleType):
            continue
        for k, v in list(vars(mod).items()):
            if isinstance(v, types.ModuleType):
                continue
            out[f"{mname}.{k}"] = shown_state(v)
            if isinstance(v, type) and v.__module__ == mname:
                for a, w in list(vars(v).items()):
                    if a not in ("__dict__", "__weakref__", "__doc__"):
                        out[f"{mname}.{k}.{a}"] = shown_state(w)
    return out


def changed_state(before):
    """What a case changed of the attributes `before` held (new ones, of modules loaded later, are not
    changes)."""
    from orvane.common.yarrel import Binary
    now = module_state()
    changed = [k for k, v in before.items() if now.get(k, v) != v]
    if Binary._max_body_size != CAP:
        changed.append(f"Binary._max_body_size = {Binary._max_body_size!r}")
    return changed


def error_fields(e):
    """The error's type and text, and the innermost Python frame it came from outside this file
    (none when it came from the library's native code)."""
    here = os.path.abspath(__file__)
    frames = [f for f in traceback.extract_tb(e.__traceback__) if os.path.abspath(f.filename) != here]
    where = f"{frames[-1].filename}:{frames[-1].lineno} {frames[-1].name}" if frames else ""
    return {"type": f"{type(e).__module__}.{type(e).__qualname__}", "message": str(e)[:500], "where": where}


_protocol = None


def say(line):
    os.write(_protocol, (line + "\n").encode())


def worker(cases_path, indices):
    global _protocol
    # Lines to the parent go to the first standard output alone; everything the library or the
    # interpreter prints goes to the error stream.
    _protocol = os.dup(1)
    os.dup2(2, 1)
    faulthandler.enable()
    warnings.simplefilter("ignore")
    import torch
    torch.set_num_threads(1)
    from orvane.common.yarrel import Binary
    Binary._max_body_size = CAP
    with open(cases_path) as fp:
        listed = json.load(fp)
    classes = model_classes()
    # The first import and synthesis of each kind set aside what every later one reuses.
    for name in NAMES:
        synthesize_few(name, classes[name].import_model(io.BytesIO(base(name).file)))
    for name, file in sorted({(listed[i]["model"], listed[i]["file"]) for i in indices if "file" in listed[i]}):
        synthesize_few(name, classes[name].import_model(io.BytesIO(base(name, file).file)), SEMANTIC_ROWS)
    state = module_state()
    _, hard = resource.getrlimit(resource.RLIMIT_DATA)
    resource.setrlimit(resource.RLIMIT_DATA, (status("VmData") + DATA_ROOM, hard))
    say("ready")
    for i in indices:
        case = dict(listed[i], i=i)
        say(f"import {i}")
        result = run_case(case, classes)
        changed = changed_state(state)
        if changed:  # the worker is no longer what the next case should start in
            result.update(ended="changed", type="changed attribute", message=", ".join(changed)[:500])
        say("done " + json.dumps({"case": i, **result}))
        if changed:
            say("restart")
            os._exit(0)
    say("end")
    os._exit(0)


# ---- Running the cases ------------------------------------------------------------------------------

READY_TIMEOUT = 240.0
TIMEOUT = object()


class Lines:
    """The lines a worker prints, each awaited no longer than asked."""

    def __init__(self, pipe):
        self.fd = pipe.fileno()
        self.buf = b""

    def next(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                return TIMEOUT
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                chunk = os.read(self.fd, 1 << 16)
                if not chunk:
                    return None
                self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode()


def stop(proc):
    """Ends a hung worker: SIGABRT first, on which it prints where it was, then SIGKILL."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGABRT)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def tail(path, lines=8):
    with open(path, errors="replace") as fp:
        kept = [line.strip() for line in fp if line.strip()]
    return " | ".join(kept[-lines:])


def last_words(path):
    """What a dead worker printed last: the innermost frames of the stack it died in."""
    with open(path, errors="replace") as fp:
        kept = [line.strip() for line in fp if line.strip()]
    starts = [k for k, line in enumerate(kept) if "most recent call first" in line]
    if not starts:
        return " | ".join(kept[-4:])
    k = starts[-1]
    return " | ".join(kept[max(k - 1, 0):k + 4])


def worker_env():
    import orvane
    build = os.path.dirname(os.path.dirname(os.path.abspath(orvane.__file__)))
    env = dict(os.environ, OMP_NUM_THREADS="1")
    env["PYTHONPATH"] = os.pathsep.join(p for p in (build, env.get("PYTHONPATH")) if p)
    return env


def run_shard(cases_path, shard, workdir, timeout):
    """The results of the cases `shard`, run by workers one after another: a worker that dies or
    hangs in a case is replaced by one that starts at the next case."""
    results = {}
    while len(results) < len(shard):
        rest = [i for i in shard if i not in results]
        err_path = os.path.join(workdir, f"worker-{rest[0]}.err")
        with open(err_path, "wb") as err:
            proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "worker", cases_path,
                                     ",".join(map(str, rest))], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=err, env=worker_env())
        try:
            lines = Lines(proc.stdout)
            if lines.next(READY_TIMEOUT) != "ready":
                stop(proc)
                raise RuntimeError(f"A mutation worker did not start: {tail(err_path)}")
            current, phase, line = None, None, None
            while True:
                line = lines.next(timeout)
                if line is None or line is TIMEOUT or line in ("end", "restart"):
                    break
                word, _, arg = line.partition(" ")
                if word == "done":
                    result = json.loads(arg)
                    results[result["case"]] = result
                    current = None
                else:
                    current, phase = int(arg), word
            if line == "restart":  # the case changed the worker: the next one starts in a new one
                proc.wait()
                continue
            if line == "end":
                proc.wait()
                missing = [i for i in rest if i not in results]
                if missing:
                    raise RuntimeError(f"A mutation worker ended without the results of cases {missing}.")
                continue
            if line is TIMEOUT:
                stop(proc)
                ended, message = "hang", f"no end within {timeout:.0f} s"
            else:
                code = proc.wait()
                ended = "signal" if code < 0 else "died"
                message = signal.Signals(-code).name if code < 0 else f"exit status {code}"
            if current is None:  # between two cases: charged to the next one
                current, phase = next(i for i in shard if i not in results), "between cases"
            results[current] = {"case": current, "phase": phase, "ended": ended, "type": message,
                                "message": last_words(err_path)}
        finally:
            proc.stdout.close()
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    return results


def run(listed, workdir, workers=4, timeout=20.0, calls="all"):
    """One result per case, in the cases' order, from `workers` workers side by side; after a
    successful import every call a user makes, or (`calls="one"`) one of them per case, in turn."""
    cases_path = os.path.join(workdir, "cases.json")
    with open(cases_path, "w") as fp:
        json.dump([dict(c, calls=calls) for c in listed], fp)
    shards = [list(range(k, len(listed), workers)) for k in range(workers)]
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        parts = list(pool.map(lambda s: run_shard(cases_path, s, workdir, timeout), shards))
    merged = {}
    for part in parts:
        merged.update(part)
    return [merged[i] for i in range(len(listed))]


FAULTS = ("signal", "died", "hang", "raw", "memory", "changed", "catch-all", "after import")


def failures(listed, results):
    """The results that are faults: a death, a hang, a raw error, memory past the bound, a refusal
    the restore's catch-all made, an error at a call after a successful import, or an unchanged
    file that does not synthesize."""
    out = []
    for case, result in zip(listed, results):
        grown = {p: g for p, g in result.get("grown_at", {}).items() if g > SYNTHESIS_BOUND}
        if result["ended"] in FAULTS:
            out.append(dict(result, kind=result["ended"]))
        elif result.get("grown", 0) > result.get("bound", 0) > 0:
            out.append(dict(result, kind="memory", type=f"grew by {result['grown'] >> 20} MiB",
                            message=f"past the bound of {result['bound'] >> 20} MiB"))
        elif grown:
            phase, g = next(iter(grown.items()))
            out.append(dict(result, kind="memory", phase=phase, type=f"grew by {g >> 20} MiB",
                            message=f"past the bound of {SYNTHESIS_BOUND >> 20} MiB"))
        elif case["target"] == "unchanged" and result["ended"] != "synthesized":
            out.append(dict(result, kind="unchanged file refused"))
    return out


def report(listed, found, seed=SEED):
    """The failures grouped by kind, phase, type and the shape of their message, largest first."""
    groups = collections.defaultdict(list)
    for f in found:
        shape = ""
        if f["kind"] in ("raw", "after import", "catch-all"):
            shape = re.sub(r"\d+", "N", re.sub(r"'[^']*'", "'...'", f.get("message", "")))[:100]
        groups[f["kind"], f["phase"], f.get("type", ""), shape].append(f)
    lines = [f"{len(found)} of {len(listed)} model file cases failed (seed {seed}):"]
    for (kind, phase, typ, _), group in sorted(groups.items(), key=lambda g: -len(g[1])):
        lines.append(f"* {kind} at {phase}: {typ} ({len(group)})")
        for f in group[:3]:
            case = listed[f["case"]]
            where = f" [{f['where']}]" if f.get("where") else ""
            lines.append(f"    {case['id']}: {case['desc']}: {f.get('message', '')[:240]}{where}")
        if len(group) > 3:
            lines.append("    also " + ", ".join(listed[f["case"]]["id"] for f in group[3:]))
    return "\n".join(lines)


def show(case_id, seed, workdir, only=None):
    """Runs one case in this process, with its traceback."""
    from orvane.common.yarrel import Binary
    Binary._max_body_size = CAP
    # the cases are drawn one after another, so that a run's first cases are those of a shorter run
    semantic = "/semantic/" in case_id
    listed = semantic_cases(workdir, seed, int(case_id.rsplit("/", 1)[1]) + 1, only) if semantic else cases()
    case = next(c for c in listed if c["id"] == case_id)
    print(case["desc"])
    classes = model_classes()
    synth = classes[case["model"]].import_model(io.BytesIO(file_of(case)[0]))
    print("imported")
    rows = SEMANTIC_ROWS if case["target"] == "semantic" else None
    df = synthesize_few(case["model"], synth, rows)
    print(df)
    for phase, call in calls_after_import(case["model"], synth, df, classes, rows):
        started = time.monotonic()
        call()
        print(f"{phase}: {time.monotonic() - started:.1f} s")


def main(argv):
    import argparse
    import tempfile
    parser = argparse.ArgumentParser(description="Runs the semantic mutation cases of a seed, or one case.")
    parser.add_argument("what", nargs="?", choices=["case", "worker"])
    parser.add_argument("args", nargs="*")
    parser.add_argument("--seed", type=int, default=SEMANTIC_SEED)
    parser.add_argument("--cases", type=int, default=SEMANTIC_CASES)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--timeout", type=float, default=30.0)
    parser.add_argument("--workdir", help="where the built model and the workers' output go (kept)")
    parser.add_argument("--json", help="a file the failures are written to")
    parser.add_argument("--only", help="a regular expression: only the values whose path it matches")
    parser.add_argument("--calls", choices=["all", "one"], default="all",
                        help="after an import, every call a user makes or one per case (as the test does)")
    parser.add_argument("--stored", action="store_true",
                        help="the changes of the stored files' instructions and values (their seed is fixed)")
    opts = parser.parse_args(argv)
    if opts.what == "worker":
        return worker(opts.args[0], [int(i) for i in opts.args[1].split(",")])
    workdir = opts.workdir or tempfile.mkdtemp(prefix="mutations-")
    os.makedirs(workdir, exist_ok=True)
    if opts.what == "case":
        return show(opts.args[0], opts.seed, workdir, opts.only)
    started = time.monotonic()
    listed = cases() if opts.stored else semantic_cases(workdir, opts.seed, opts.cases, opts.only)
    results = run(listed, workdir, workers=opts.workers, timeout=opts.timeout, calls=opts.calls)
    found = failures(listed, results)
    ended = collections.Counter(r["ended"] for r in results)
    print(f"{len(listed)} cases in {time.monotonic() - started:.0f} s: "
          + ", ".join(f"{k} {v}" for k, v in ended.most_common()))
    print(report(listed, found, SEED if opts.stored else opts.seed) if found else "no failures")
    if opts.json:
        with open(opts.json, "w") as fp:
            json.dump([dict(f, **listed[f["case"]]) for f in found], fp, indent=1)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
