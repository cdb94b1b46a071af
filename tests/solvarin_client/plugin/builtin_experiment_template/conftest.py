"""Stand-ins for the state-preparation templates and their fitter.

- `TemplateGroup`: a `LocalFleet` whose `create_exp` makes a local experiment bound to it
  and whose `get_experiment_detail` and `pull_result` hand out fixtures; `group` is one
  over the qubits Q1, Q2, Q3.
- `shots_option`: an "experiment_options" plugin declaring the integer "shots", without
  which an experiment ignores the option.
- `gaussian`: a waveform "gaussian" of t, amp, tau, sigma and freq.
- `fake_pyqasm`: a `pyqasm` module in sys.modules whose `loads` parses nothing.
- `template_group`: the class itself, for groups over other space parameters.
- `gates(exp)`: the circuit as (layer, gate name, entities) in the order of placement.
"""
import os
import sys
import types

os.environ["MPLBACKEND"] = "Agg"

import numpy as np  # noqa: E402
import pytest  # noqa: E402

from solvarin_client.experiment.experiment import Experiment  # noqa: E402
from solvarin_client.group.local_fleet import LocalFleet  # noqa: E402
from solvarin_client.waveform.waveform_registry import waveform_registry  # noqa: E402

QUBITS = ["Q1", "Q2", "Q3"]


class TemplateGroup(LocalFleet):
    def __init__(self, parameters=None, name="tgroup"):
        space = {"/basic/qubits": list(QUBITS)} if parameters is None else parameters
        super().__init__(name, 1, space_parameters=space)
        self.created = []
        self.details = {}  # exp_id -> (experiment, detail)
        self.results = {}  # exp_id -> result
        self.calls = []

    def create_exp(self, title, desc):
        self.created.append((title, desc))
        return Experiment(title, desc, group=self)

    def get_experiment_detail(self, exp_id, set_space=True):
        self.calls.append(("detail", exp_id))
        exp, detail = self.details[exp_id]
        return exp, detail, {}

    def pull_result(self, exp_id, waiting_for_finished=True):
        self.calls.append(("pull", exp_id, waiting_for_finished))
        return self.results[exp_id]


@pytest.fixture
def group():
    return TemplateGroup()


@pytest.fixture
def shots_option(dev_plugins):
    dev_plugins("template_shots", ["experiment_options"], """\
        class Main:
            def experiment_options(self, form):
                form.add_integer("shots", "Shots", min_val=1, max_val=100000, default=1)
        """)


def gaussian_wave(t: float, amp: float, tau: float, sigma: float, freq: float) -> np.ndarray:
    times = np.linspace(0, t, max(int(t), 2))
    return amp * np.exp(-((times / t - tau) ** 2) / (2 * sigma**2)) * np.cos(2 * np.pi * freq * times)


@pytest.fixture
def gaussian():
    waveform_registry.reg_waveform("gaussian", gaussian_wave)
    yield gaussian_wave
    waveform_registry.clear()


class FakeProgram:
    def __init__(self, text, error=None):
        self.text, self.error, self.checked = text, error, 0

    def validate(self):
        self.checked += 1
        if self.error is not None:
            raise self.error

    def __str__(self):
        return "PROGRAM<" + self.text + ">"


@pytest.fixture
def fake_pyqasm(monkeypatch):
    """The module; set `module.loads_error` or `module.check_error` to make it fail."""
    module = types.ModuleType("pyqasm")
    module.loaded = []
    module.loads_error = None
    module.check_error = None

    def loads(text):
        if module.loads_error is not None:
            raise module.loads_error
        program = FakeProgram(text, module.check_error)
        module.loaded.append(program)
        return program

    module.loads = loads
    monkeypatch.setitem(sys.modules, "pyqasm", module)
    return module


def circuit_gates(exp):
    return [(g.layer_in_circuit, g.gate_name, list(g.entity)) for g in exp.circuit.gates.values()]


@pytest.fixture
def gates():
    return circuit_gates


@pytest.fixture
def template_group():
    """The TemplateGroup class, for groups over other parameters."""
    return TemplateGroup
