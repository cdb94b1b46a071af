"""Experiment compilation and the step-by-step run against plain-Python versions of both.

Run on its own:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/bench_experiment.py
One experiment: 200-point space sweeps on dimensions 0 and 1, two fixed space scripts, a
200 x 200 waveform grid on dimensions (0, 1), a 200-point waveform sweep and two fixed
waveform scripts (one reads a swept key, so it is evaluated again at every step).
- compile: `compile_scripts` against a transcription of the scan-script evaluation (exec of
  the source) and of the compilation into sweep tables (tolist, np.shape of the list);
- run: the 40,000 steps with a no-op callback against a plain-Python loop that converts
  multi-dimension values once per run.
The tables and the final states must be equal.
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

harness.home("bench-experiment-")

import numpy as np  # noqa: E402

from solvarin_client.experiment.experiment import Experiment  # noqa: E402
from solvarin_client.group.group import Group  # noqa: E402
from solvarin_client.utils import script_runner  # noqa: E402

N = harness.size(200, 5)  # points of a sweep

SPACE_SCRIPTS = {
    "/q1/freq": f"seq = linear(4.0e9, 5.0e9, {N})\ndim = 0",
    "/q1/bias": f"seq = linear(-0.5, 0.5, {N})\ndim = 1",
    "/q1/amp": "val = space('/a/b') * 2",
    "/q1/width": "val = 20.0",
}
WAVEFORM_SCRIPTS = [  # wave id, parameter, script
    (0, "t", f"seq = np.outer(linear(0, 1, {N}), linear(0, 1, {N}))\ndim = (0, 1)"),
    (1, "ratio", f"seq = linear(0, 1, {N})\ndim = 0"),
    (2, "t0", "val = 0.5"),
    (2, "t", "val = space('/q1/freq') * 1e-9"),
]


def new_group():
    return Group("bench", 1, None, {"/a/b": 1.5, "/q1/freq": 4.0e9}, None)


def new_experiment():
    exp = Experiment("bench", "compile and run")
    gate = exp.add_wave_gate(("X", "q01"), 0)
    for i in range(3):
        gate.add_sequence(f"q01.c{i}", f"w{i}", 10.0, [0.1, 0.2, 0.3])
    for key, script in SPACE_SCRIPTS.items():
        exp.set_space_parameter_script(key, script)
    for wave_id, parameter, script in WAVEFORM_SCRIPTS:
        exp.set_waveform_script_by_ids("q01", 0, wave_id, parameter, script)
    return exp


# --- Plain Python ------------------------------------------------------------------------------

class PyRunner:
    """The scan-script evaluation as plain Python: exec of the source every time."""

    def __init__(self, group):
        self.group = group
        self.functions = {"exp": script_runner.scan_exp, "log": script_runner.scan_log,
                          "sin": script_runner.scan_sin, "cos": script_runner.scan_cos,
                          "sqrt": script_runner.scan_sqrt, "linear": np.linspace}
        self.variables = {"np": np, "public": script_runner.Public()}

    def evaluate(self, expression, timestamp=None):
        use_space = []

        def space(key):
            use_space.append(key)
            return self.group.get_space_parameter(key, timestamp=timestamp)

        def device(key):
            use_space.append(key)
            return self.group.get_device_parameter(key)

        context = {"space": space, "device": device, **self.functions, **self.variables}
        exec(expression, context)
        seq, val, var = context.get("seq"), context.get("val"), context.get("var")
        if seq is not None:
            return {"type": "seq", "dim": context["dim"], "seq": seq, "var": var,
                    "use_space": use_space, "val": None}
        return {"type": "val", "dim": None, "seq": None, "var": var, "use_space": use_space,
                "val": val}


def py_compile(exp, group):
    """The compilation into sweep tables, as plain Python (normal mode)."""
    runner = PyRunner(group)
    scripts = exp.serialize()
    n = 0
    for script in scripts["space_parameter_script"].values():
        result = runner.evaluate(script)
        if result["type"] == "seq" and result["dim"] + 1 > n:
            n = result["dim"] + 1
    lengths = [1] * max(n, 3)
    sweeps = {d: [] for d in range(len(lengths))}
    space_values, wave_values, swept = {}, [], []
    for key, script in scripts["space_parameter_script"].items():
        result = runner.evaluate(script)
        if result["type"] == "val":
            space_values[key] = result["val"]
            group.set_temporary_parameter(key, result["val"])
            continue
        seq, dim = result["seq"], result["dim"]
        if isinstance(seq, np.ndarray):
            seq = seq.tolist()
        if lengths[dim] == 1:
            lengths[dim] = len(seq)
        swept.append(key)
        sweeps[dim].append({"t": "p", "key": key, "value": seq, "len": len(seq), "dim": dim})
    for record in scripts["waveform_script"]:
        result = runner.evaluate(record["script"])
        re_compile = record["script"] if set(swept) & set(result["use_space"]) else False
        layer = int(record["layer"])
        gate = exp.circuit.search_gates(record["entity"], layer)[0]
        ids = record["wave_ids"]
        assert all(i < len(gate.waves) for i in ids)
        if result["type"] == "val":
            wave_values.append({"entity": record["entity"], "layer": layer, "wave_ids": ids,
                                "parameter": record["parameter"], "value": result["val"],
                                "re_compile": re_compile})
            continue
        seq, dim = result["seq"], result["dim"]
        if isinstance(seq, np.ndarray):
            seq = seq.tolist()
        if isinstance(dim, (list, tuple)):
            shape = np.shape(seq)
            for k, d in enumerate(dim):
                if lengths[d] == 1:
                    lengths[d] = shape[k]
            key = dim[-1]
        else:
            if lengths[dim] == 1:
                lengths[dim] = len(seq)
            key = dim
        sweeps[key].append({"t": "w", "entity": record["entity"], "layer": layer,
                            "wave_ids": ids, "parameter": record["parameter"], "value": seq,
                            "len": len(seq), "re_compile": re_compile, "dim": dim})
    return lengths, sweeps, space_values, wave_values


def write_wave(wave, name, value):
    if name in wave.wave_parameters:
        wave.wave_parameters[name] = value
    elif name in wave.waveform_compiler_config:
        wave.waveform_compiler_config[name] = value
    elif name in ("t0", "ratio"):
        setattr(wave, name, value)
    else:
        raise RuntimeError(name)


def py_run(exp, group, tables, callback):
    """The step-by-step run as plain Python, multi-dimension values as arrays once per run."""
    lengths, sweeps, space_values, wave_values = tables
    runner = PyRunner(group)
    circuit = exp.circuit
    again = []
    for entry in wave_values:
        if entry["re_compile"]:
            again.append(entry)
        gate = circuit.search_gates(entry["entity"], int(entry["layer"]))[0]
        for w in entry["wave_ids"]:
            write_wave(gate.waves[w], entry["parameter"], entry["value"])
    for key, value in space_values.items():
        group.set_temporary_parameter(key, value)
    entries = [(e, np.asarray(e["value"]) if isinstance(e["dim"], (list, tuple)) else e["value"])
               for d in sweeps for e in sweeps[d]]
    pos, steps = [0, 0, 0], 0
    for i0 in range(max(1, lengths[0])):
        pos[0] = i0
        for i1 in range(max(1, lengths[1])):
            pos[1] = i1
            for i2 in range(max(1, lengths[2])):
                pos[2] = i2
                for entry, values in entries:
                    dim = entry["dim"]
                    value = values[tuple(pos[d] for d in dim)] if isinstance(dim, (list, tuple)) \
                        else values[pos[dim]]
                    if entry["t"] == "p":
                        group.set_temporary_parameter(entry["key"], value)
                    else:
                        gate = circuit.search_gates(entry["entity"], int(entry["layer"]))[0]
                        for w in entry["wave_ids"]:
                            write_wave(gate.waves[w], entry["parameter"], value)
                for entry in again:
                    value = runner.evaluate(entry["re_compile"])["val"]
                    gate = circuit.search_gates(entry["entity"], int(entry["layer"]))[0]
                    for w in entry["wave_ids"]:
                        write_wave(gate.waves[w], entry["parameter"], value)
                callback(wave_package=circuit.export_wave_package(), exp_obj=exp, pos=pos,
                         steps=steps, options=None)
                steps += 1
    return steps


# --- The paths ---------------------------------------------------------------------------------

def noop(**_):
    return None


def final_state(exp, group):
    gate = exp.circuit.search_gates("q01", 0)[0]
    waves = [(dict(w.wave_parameters), w.t0, w.ratio) for w in gate.waves]
    return waves, {k: group.get_space_parameter(k) for k in SPACE_SCRIPTS}


def build():
    ours_exp, ours_group = new_experiment(), new_group()
    py_exp, py_group = new_experiment(), new_group()

    def ours_compile():
        ours_exp.reset_compiled_data()
        ours_exp.compile_scripts(ours_group)
        return [ours_exp.compiled_sweep_len, ours_exp.compiled_sweep_dict,
                ours_exp.compiled_space_parameter_dict, ours_exp.compiled_waveform_parameter_list]

    py_tables = []

    def python_compile():
        py_tables[:] = [py_compile(py_exp, py_group)]
        return list(py_tables[0])

    def ours_run():
        steps = ours_exp.total_sweep_steps
        ours_exp.run_exp_normal(noop)
        return steps

    def python_run():
        return py_run(py_exp, py_group, py_tables[0], noop)

    def same_run(ours_steps, py_steps):
        assert ours_steps == py_steps, (ours_steps, py_steps)
        assert final_state(ours_exp, ours_group) == final_state(py_exp, py_group), \
            "the final states differ"

    bench = harness.Bench(__file__)
    bench.path("compile", ours_compile, python_compile, rounds=40,
               peer_label="Python: exec of the scripts, tolist tables")
    bench.path("run (40000 steps)", ours_run, python_run,
               check=same_run, peer_label="Python loop, arrays converted once per run")
    return bench


if __name__ == "__main__":
    harness.main(build)
