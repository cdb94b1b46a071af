"""What the other parts of the system rely on, in one place."""
import sys
import textwrap

import msgpack
import pytest

from solvarin_client.experiment import experiment as experiment_module
from solvarin_client.experiment.experiment import Experiment
from solvarin_client.experiment.result import Result
from solvarin_client.group.group import Group
from solvarin_client.plugin.plugin_registry import plugin_registry
from solvarin_client.utils.script_runner import ScriptRunner
from solvarin_client.waveform import WaveCircuit, WaveGate


pytestmark = pytest.mark.usefixtures("lowerers")  # each test leaves the registry as found


@pytest.fixture
def group():
    return Group("g1", 1, None, {"/a/b": 1.5}, None)


@pytest.fixture
def shots_option(tmp_path, monkeypatch):
    monkeypatch.setattr(sys, "path", list(sys.path))
    folder = tmp_path / "exp_shots"
    folder.mkdir()
    (folder / "main.py").write_text(textwrap.dedent("""\
        __VQ_PLUGIN_NAME__ = "exp_shots"
        __VQ_PLUGIN_VERSION__ = [1, 0, 0]
        __VQ_PLUGIN_HOOKS__ = ["experiment_options"]
        class Main:
            def experiment_options(self, form):
                form.add_integer("shots", "Shots", min_val=1, default=1024)
        """))
    plugin_registry.load_dev_plugin(str(folder / "main.py"), "exp_shots")
    yield
    plugin_registry.refresh_plugin_loading()
    for name in [m for m in sys.modules if m.split(".")[0] == "exp_shots"]:
        del sys.modules[name]


def test_construction_by_position_and_keyword(group):
    by_position = Experiment("t", "d", group)
    by_keyword = Experiment(title="t", desc="d", group=group)
    for exp in (by_position, by_keyword):
        assert (exp.title, exp.desc, exp.group, exp.template) == ("t", "d", group, None)
        assert exp.gate_lowerer.compiler_name == "builtin_gate_lowerer"
    assert bool(Experiment("t", "d")) is True


def test_module_exports_result():
    assert experiment_module.Result is Result


def test_options_by_keyword_and_by_pair(shots_option):
    exp = Experiment("t", "d")
    exp.set_options(shots=200)
    assert exp.options == {"shots": 200}
    exp.set_options("shots", 300)
    assert exp.options == {"shots": 300}


def test_scan_script_for_a_sweep_of_listed_values():
    result = ScriptRunner().evaluate("seq = [1, 2]; dim = 0")
    assert result == {"type": "seq", "dim": 0, "seq": [1, 2], "var": None, "use_space": [],
                      "val": None}


def test_properties_before_compilation_and_valid_without_group():
    exp = Experiment("t", "d")
    for prop in ("compiled_sweep_dict", "compiled_sweep_len", "total_sweep_steps",
                 "compiled_space_parameter_dict", "compiled_waveform_parameter_list"):
        with pytest.raises(RuntimeError, match=r"^The Experiment is not compiled\.$"):
            getattr(exp, prop)
    with pytest.raises(RuntimeError, match=r"^Group is not set\.$"):
        exp.valid()


def test_compiled_sweep_table(group):
    exp = Experiment("t", "d")
    gate = exp.add_wave_gate(("X", "q01"), 0)
    assert isinstance(gate, WaveGate) and exp.circuit.search_gates("q01", 0) == [gate]
    gate.add_sequence("q01.xy", "a", 10.0, [0.1])
    exp.set_space_parameter_script("/q1/f", "seq = [1, 2]\ndim = 0")
    exp.set_waveform_script_by_ids("q01", 0, 0, "t", "seq = [space('/q1/f')] * 2\ndim = 0")
    exp.compile_scripts(group)
    table = exp.compiled_sweep_dict
    assert exp.compiled_sweep_dict is table and exp.is_compiled
    assert [e["t"] for e in table[0]] == ["p", "w"] and table[1] == [] and table[2] == []
    assert table[0][1]["re_compile"] == "seq = [space('/q1/f')] * 2\ndim = 0"
    assert table[0][1]["layer"] == 0 and table[0][1]["wave_ids"] == [0]

    batch = Experiment("t", "d")
    batch.append_circuit(WaveCircuit())
    batch.group = group
    batch.compile_scripts()
    assert batch.compiled_sweep_dict[0][0]["t"] == "c"


def test_serial_form_for_files_and_previews(group):
    exp = Experiment("t", "d", group)
    exp.template = "tmpl-1"
    exp.attachment = {"a.png": "res-1"}
    exp.add_wave_gate(("X", "q01"), 0).add_sequence("q01.xy", "a", 10.0, [0.1])
    form = exp.serialize()
    assert len(form) == 13 and form["template"] == "tmpl-1"
    packed = msgpack.unpackb(msgpack.packb(form), strict_map_key=False)
    back = Experiment.deserialize(packed, group=group)
    assert back.group is group and back.template == "tmpl-1" and back.is_compiled is False
    back.compile_scripts(group)
    assert back.total_sweep_steps == 1
