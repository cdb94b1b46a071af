"""A body that returns a pybind11 accessor does not compile through the toolkit's helpers.

Each case compiles (syntax only) a small translation unit with the build's compiler and the
project's include paths: the body written with a deduced return type must fail with the
toolkit's message, the same body with `-> py::object` must compile.
"""
import re
import subprocess
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
MESSAGE = ("this body returns a pybind11 accessor (.attr(...) or [...]), which points into an "
           "object its own return frees: give the lambda the return type `-> py::object`")

PRELUDE = """
#include "solvarin_client/com/local/handlers/handler.hpp"
namespace py = pybind11;
using namespace solvarin;
"""

# (name, the call, with RESULT standing for the body's declared return type)
CASES = [
    ("handlers::in_session",
     "py::object f(const py::module_ &m) {"
     " return handlers::in_session(m, [](py::object conn) RESULT { return conn.attr(\"x\"); }); }"),
    ("local::in_session",
     "py::object f(py::object session) {"
     " return local::in_session(session, [](py::object conn) RESULT { return conn.attr(\"x\"); });"
     " }"),
    ("local::closing",
     "py::object f(py::object conn) {"
     " return local::closing(conn, [](py::object c) RESULT { return c[py::str(\"k\")]; }); }"),
    ("support::make_function",
     "py::object f() { return support::make_function({\"g\", \"g\", \"m\"},"
     " [](py::object self) RESULT { return self.attr(\"x\"); }); }"),
    ("handlers::refusing",
     "py::object f(py::list l) {"
     " return handlers::refusing([&]() RESULT { return py::list(l)[0]; }); }"),
]


def compiler():
    cache = ROOT / "build" / "CMakeCache.txt"
    if cache.exists():
        found = re.search(r"^CMAKE_CXX_COMPILER:FILEPATH=(.+)$", cache.read_text(), re.M)
        if found:
            return found.group(1)
    return "c++"


def start_compile(folder, name, text):
    source = folder / f"{name}.cpp"
    source.write_text(PRELUDE + text + "\n")
    command = [compiler(), "-std=c++20", "-fsyntax-only",
               "-I", str(ROOT / "src" / "support" / "include"), "-I", str(ROOT / "src"),
               "-isystem", sysconfig.get_paths()["include"], str(source)]
    return subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True)


@pytest.fixture(scope="module")
def compiled(tmp_path_factory):
    """{case name: (exit code, error text)} of each refused unit, and of "owned", the one unit
    that holds every call with `-> py::object`; the compiles run side by side."""
    folder = tmp_path_factory.mktemp("units")
    units = {f"refused{i}": call.replace("RESULT", "") for i, (_, call) in enumerate(CASES)}
    units["owned"] = "\n".join(f"namespace u{i} {{ {call.replace('RESULT', '-> py::object')} }}"
                               for i, (_, call) in enumerate(CASES))
    running = {name: start_compile(folder, name, text) for name, text in units.items()}
    done = {}
    for name, process in running.items():
        _, errors = process.communicate(timeout=300)
        done[name] = (process.returncode, errors)
    return done


def test_the_same_bodies_with_an_owned_result_compile(compiled):
    code, errors = compiled["owned"]
    assert code == 0, errors[-4000:]


@pytest.mark.parametrize("index", range(len(CASES)), ids=[case[0] for case in CASES])
def test_an_accessor_result_is_refused_with_the_message(compiled, index):
    code, errors = compiled[f"refused{index}"]
    assert code != 0 and MESSAGE in errors, errors[-4000:]
