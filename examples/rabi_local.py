"""A Rabi experiment run end to end on an in-memory device group.

The amplitude of a 40 ns drive pulse on q01 is swept by a scan script; each step's pulse
package is sampled, a simulated qubit answers with its excited-state population, and the
steps gather into one Result, which is written to a result file and read back.

    /usr/bin/python3 examples/rabi_local.py [output folder]

The output folder (by default a new temporary folder) serves as the home folder of the run:
the client library makes its settings folder (solvarin_kx/) there as it is imported, and
nothing is written elsewhere.
"""
import math
import os
import sys
import tempfile
from pathlib import Path

import numpy as np

# A qubit whose excited-state population after a pulse of area A (in units of the pi
# pulse) is sin^2(pi A / 2).
PI_PULSE_AREA = 40.0 * 0.5  # the area of a 40 ns pulse of amplitude 0.5


def square(t: float, amp: float, dt=1.0):
    """A flat pulse of amplitude `amp`: one sample per time of the grid `t`."""
    return np.full(len(t), amp)


def simulated_qubit(wave_package, exp_obj, pos, steps, options):
    from solvarin_client.experiment.experiment import Result

    grid, channels = wave_package.get_sequences(1.0)
    area = float(np.sum(channels["q01.xy"]))
    population = math.sin(math.pi * area / PI_PULSE_AREA / 2) ** 2
    step = Result(item_id_start=steps, data={"population/q01": [population]})
    return {"result": step}


def main(out_dir: Path) -> None:
    os.environ["HOME"] = str(out_dir.resolve())
    from solvarin_client.experiment.experiment import Experiment, Result
    from solvarin_client.group.local_fleet import LocalFleet
    from solvarin_client.waveform.waveform_registry import waveform_registry

    group = LocalFleet("demo_lab", 1, space_parameters={"/q01/drive/amp": 0.5})
    exp = Experiment("Rabi", "Drive amplitude sweep on q01", group=group)
    waveform_registry.reg_waveform("square", square)
    gate = exp.add_wave_gate(("X", "q01"), 0)
    gate.add_wave("q01.xy", "square", 0.0, t=40.0, amp=0.5)
    # The drive amplitude is swept in the space; the pulse reads it at every step.
    exp.set_space_parameter_script("/q01/drive/amp", "seq = linear(0, 1, 21)\ndim = 0")
    exp.set_waveform_script_by_ids("q01", 0, [0], "amp", "val = space('/q01/drive/amp')")
    result = exp.run_exp(simulated_qubit, group=group)

    path = out_dir / "rabi.vqres"
    result.save_to_file(str(path))
    loaded = Result.load_from_file(str(path))
    assert loaded == result
    amps = np.linspace(0, 1, 21)
    population = loaded["population/q01"].reshape()
    print(f"Rabi on q01: {loaded.length} steps, sweep {loaded.dims}, saved to {path}")
    for amp, p in zip(amps[::4], population[::4]):
        print(f"  amp {amp:4.2f}  population {p:5.3f}  " + "#" * int(round(p * 40)))
    best = amps[int(np.argmax(population))]
    print(f"pi pulse at amplitude {best:.2f}")


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else Path(tempfile.mkdtemp(prefix="rabi-")))
