"""The QASM template: its form, the lazy pyqasm, the parse errors and the refusal to make an
experiment that would run nothing."""
import sys

import pytest

from solvarin_client.plugin.built_in.builtin_experiment_template.state_preparation.circuit_run import (
    RunQASMCircuit)

DEFAULT = 'OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[2];\nh q[0];\ncx q[0], q[1];'
REFUSAL = "Cannot lay a QASM program onto the experiment's circuit yet."


def test_form_without_pyqasm(group, monkeypatch):
    monkeypatch.setitem(sys.modules, "pyqasm", None)  # importing it fails
    t = RunQASMCircuit(group=group)
    assert t.get_template_description() == {"title": "Run QASM Circuit",
                                            "desc": "Run a quantum circuit by QASM script."}
    items = t.cm.config_items
    assert list(items) == ["circuit", "shots"]
    assert (items["circuit"]["title"], items["circuit"]["default"]) == ("QASM Circuit Script", DEFAULT)
    assert (items["circuit"]["multi_line"], items["circuit"]["is_python_script"]) == (False, False)
    with pytest.raises(RuntimeError) as info:
        t.make_experiment()
    text = str(info.value)
    assert len(info.value.args) == 1 and text.startswith("Cannot import pyqasm (")
    assert text.endswith("), please install pyqasm package by `pip install pyqasm`.")
    assert isinstance(info.value.__context__, ImportError) and info.value.__cause__ is None
    assert group.created == []


def test_a_valid_program_is_printed_then_refused(group, fake_pyqasm, capsys):
    with pytest.raises(RuntimeError) as info:
        RunQASMCircuit(group).make_experiment(shots=10)
    assert str(info.value) == REFUSAL
    (program,) = fake_pyqasm.loaded
    assert program.text == DEFAULT and program.checked == 1
    assert capsys.readouterr().out == "PROGRAM<" + DEFAULT + ">\n"
    assert group.created == []


@pytest.mark.parametrize("where", ["loads_error", "check_error"])
def test_parse_and_check_errors(group, fake_pyqasm, capsys, where):
    e0 = ValueError("bad")
    setattr(fake_pyqasm, where, e0)
    with pytest.raises(RuntimeError) as info:
        RunQASMCircuit(group).make_experiment(circuit="qreg q[1];")
    assert info.value.args == ("Cannot parse QASM string:", e0)
    assert info.value.__context__ is e0 and info.value.__cause__ is None
    assert capsys.readouterr().out == "" and group.created == []


def test_an_import_error_while_parsing(group, fake_pyqasm):
    fake_pyqasm.loads_error = ModuleNotFoundError("No module named 'antlr4'")
    with pytest.raises(RuntimeError, match=r"^Cannot import pyqasm \(No module named 'antlr4'\)"):
        RunQASMCircuit(group).make_experiment()


@pytest.mark.parametrize("shots", [0, 100001])
def test_refused_shots_are_not_parsed(group, fake_pyqasm, shots):
    with pytest.raises(RuntimeError, match="Shots"):
        RunQASMCircuit(group).make_experiment(shots=shots)
    assert fake_pyqasm.loaded == []


def test_keywords_only(group, fake_pyqasm):
    with pytest.raises(TypeError):
        RunQASMCircuit(group).make_experiment(DEFAULT)
    assert fake_pyqasm.loaded == []
