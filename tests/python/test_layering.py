"""The layering of the packages, as the table in docs/design.md gives it: every plug-in module
uses only what its package may use, whether it names the module in its source (a use at load or
at call) or loads it on import; the table has no cycle, and no two modules load each other."""
import concurrent.futures
import json
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SRC = os.path.join(ROOT, "src")
DESIGN = os.path.join(ROOT, "docs", "design.md")

_LITERAL = re.compile(r'"((?:orvane|pruvet)(?:\.[a-z_0-9]+)*)"')
# A header of a module or package, included from its folder under src/.
_INCLUDE = re.compile(r'^\s*#\s*include\s*"((?:orvane|pruvet|orvane_insight)/[^"]+)"', flags=re.M)


def _modules():
    """Every plug-in module, from the one list of cmake/modules.cmake."""
    with open(os.path.join(ROOT, "cmake", "modules.cmake")) as f:
        text = re.sub(r"#.*", "", f.read())
    return re.findall(r"^\s*((?:orvane|pruvet)\.[a-z_0-9.]+)\s*$", text, flags=re.M)


MODULES = _modules()


def _table_rows(heading):
    """The rows (first cell, second cell) of the table under `heading` in docs/design.md."""
    with open(DESIGN) as f:
        text = f.read()
    start = text.index(heading)
    rows = []
    for line in text[start:].splitlines()[1:]:  # the header row left out
        if rows and not line.startswith("|"):
            break
        if line.startswith("|") and not line.startswith("|---"):
            cells = [c.strip() for c in line.strip("|").split("|")]
            rows.append((cells[0], cells[1]))
    return rows


def _names(cell):
    """The package and module names of a cell; parenthesised remarks left out."""
    return re.findall(r"`([a-z_.]+)`", re.sub(r"\([^)]*\)", "", cell))


def _layers():
    """package -> the packages it may use; "any" where it may use every package."""
    out = {}
    for package, allowed in _table_rows("| package | may use"):
        name = _names(package)[0]
        out[name] = {"any"} if allowed.startswith("any") else set(_names(allowed))
    return out


def _recorded():
    """(module, package) pairs that the table of recorded uses allows besides the layers."""
    out = set()
    for module, used in _table_rows("| module | also uses"):
        for name in _names(used):
            out.add((_names(module)[0], name))
    return out


LAYERS = _layers()
RECORDED = _recorded()


def package_of(module):
    """The package of the table that holds `module`: the longest name that is it or a prefix."""
    best = None
    for package in LAYERS:
        if module == package or module.startswith(package + "."):
            if best is None or len(package) > len(best):
                best = package
    return best


def allowed(user, used):
    """Whether module `user` may use module (or package) `used`."""
    mine, theirs = package_of(user), package_of(used)
    if theirs is None or mine == theirs:
        return True
    if any(user == m and package_of(r) == theirs for m, r in RECORDED):
        return True
    may = LAYERS[mine]
    # The root stands for its own __init__ only; any other name for everything under it too.
    return "any" in may or any(theirs == p or (p != "orvane" and theirs.startswith(p + ".")) for p in may)


def _module_of_source(path):
    """The module a source file belongs to: src/<path>/<module>.cpp, a part under
    src/<path>/<module>/, or for a header beside several modules their package."""
    rel = os.path.splitext(os.path.relpath(path, SRC))[0].split(os.sep)
    for k in range(len(rel), 0, -1):
        name = ".".join(rel[:k])
        if name in MODULES:
            return name
    return ".".join(rel[:-1])


def _named_uses():
    """module -> the library modules and packages its sources name (comments left out) or whose
    headers they include (a header standing for its module, or for the package it sits in); the
    core's sources under the name `core`."""
    uses = {}
    for top in ("orvane", "pruvet", "core"):
        for folder, _, files in os.walk(os.path.join(SRC, top)):
            for f in files:
                if not f.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(folder, f)
                with open(path) as fh:
                    code = "\n".join(line for line in fh if not line.lstrip().startswith("//"))
                user = "core" if top == "core" else _module_of_source(path)
                named = uses.setdefault(user, set())
                named.update(_LITERAL.findall(code))
                named.update(_module_of_source(os.path.join(SRC, h)) for h in _INCLUDE.findall(code))
    return uses


# What importing the module loads beyond what its package's initialisation loads before it.
_PROBE = (
    "import importlib, json, sys\n"
    "importlib.import_module(sys.argv[1].rpartition('.')[0])\n"
    "before = set(sys.modules)\n"
    "importlib.import_module(sys.argv[1])\n"
    "print(json.dumps(sorted(set(sys.modules) - before)))\n"
)


def _loaded(module):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OMP_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", _PROBE, module], capture_output=True, text=True,
                         env=env, timeout=300)
    assert out.returncode == 0, f"importing {module} alone fails:\n{out.stderr[-2000:]}"
    return {m for m in json.loads(out.stdout) if m in MODULES and m != module}


def reachable(user, used):
    """Whether `user` may load `used` through a chain of uses each of which the tables allow:
    importing a module loads what the modules it loads load."""
    start = package_of(user)
    seen, todo = set(), [start] + [package_of(r) for m, r in RECORDED if m == user]
    while todo:
        p = todo.pop()
        if p in seen:
            continue
        seen.add(p)
        if "any" in LAYERS[p]:
            return True
        todo.extend(q for q in LAYERS if q not in seen and allowed(p, q))
        todo.extend(package_of(r) for m, r in RECORDED if package_of(m) == p)
    return package_of(used) in seen


@pytest.fixture(scope="module")
def loads():
    """module -> the plug-in modules that importing it alone in a fresh interpreter loads."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        return dict(zip(MODULES, pool.map(_loaded, MODULES)))


def test_the_table_names_every_package_and_has_no_cycle():
    assert all(package_of(m) is not None for m in MODULES), [m for m in MODULES if package_of(m) is None]
    graph = {p: {q for q in LAYERS if q != p and allowed(p, q)} for p in LAYERS if "any" not in LAYERS[p]}
    done, path = set(), []

    def visit(p):
        assert p not in path, "the table lets packages use each other: " + " -> ".join(path + [p])
        if p in done:
            return
        path.append(p)
        for q in graph.get(p, ()):
            visit(q)
        path.pop()
        done.add(p)

    for p in graph:
        visit(p)


def test_every_module_names_only_what_its_package_may_use():
    wrong = sorted((user, used) for user, names in _named_uses().items() for used in names
                   if not allowed(user, used))
    assert wrong == []


@pytest.mark.parametrize("line, used", [
    ('#include "orvane/model/stored_forms.h"', "orvane.model"),  # a header beside several modules
    ('#include "orvane/model/base.h"', "orvane.model.base"),  # a module's own header
    ('  #  include "orvane/complex/tarsk/parts.h"  // the parts', "orvane.complex.tarsk"),  # a part's
    ('#include "core/errors.h"', None),
])
def test_an_include_line_is_a_use_of_the_header_s_module_or_package(line, used):
    found = [_module_of_source(os.path.join(SRC, h)) for h in _INCLUDE.findall(line)]
    assert found == ([used] if used else [])


def test_importing_a_module_loads_only_what_its_package_may_use(loads):
    wrong = sorted((user, used) for user, loaded in loads.items() for used in loaded
                   if not reachable(user, used))
    assert wrong == []


def test_no_two_modules_load_each_other(loads):
    cycles = sorted((a, b) for a in loads for b in loads[a] if a < b and a in loads.get(b, ()))
    assert cycles == []


def test_the_recorded_uses_name_real_modules():
    for module, package in RECORDED:
        assert module in MODULES and package_of(package) is not None, (module, package)
