"""Package and circuit sampling against plain Python + numpy doing the same work.

Run on its own:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/waveform_sampling.py

(a) a circuit of 30 layers x 10 gates on 20 entities, 3 sequences of 40 samples per gate,
    durations 8-40, sampled with WaveCircuit.get_sequences(0.25);
(b) a package of 20 channels x 10 sequences of 500 samples lasting 1,000 each (40,000 samples
    per channel), sampled with WavePackage.get_sequences(0.25).

The plain version walks the same layers, resamples each wave (arange, linspace, floor, take)
and slice-adds it into its channel, on the same waves held as tuples. Both sides must give
equal grids and channel arrays (carrier off).
"""
import random
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

harness.home("bench-waveform-")

import numpy as np  # noqa: E402

from solvarin_client.waveform import WaveCircuit, WavePackage, WaveGate  # noqa: E402

DT = 0.25
LAYERS, GATES = harness.size(30, 3), harness.size(10, 2)
CHANNELS, SEQUENCES = harness.size(20, 2), harness.size(10, 2)


# --- the plain version -------------------------------------------------------------------

def plain_resample(t0, duration, seq, ratio, dt):
    times = np.arange(t0, t0 + duration, dt)
    count = int(np.floor(duration / dt))
    index = np.floor(np.linspace(0, len(seq), count)).astype(int)
    index[index >= len(seq)] = len(seq) - 1
    return times, np.take(seq, index) * ratio


def plain_package(waves, dt):
    """waves: (channel, t0, duration, samples, ratio) tuples."""
    full = 0.0
    for _, t0, duration, _, _ in waves:
        full = max(full, t0 + duration)
    n = int(full / dt)
    table = {channel: np.zeros(n) for channel, *_ in waves}
    grid = np.linspace(0, full, n)
    for channel, t0, duration, seq, ratio in waves:
        _, samples = plain_resample(t0, duration, seq, ratio, dt)
        start, length = int(t0 / dt), int(duration / dt)
        table[channel][start:start + length] += samples
    return grid, table


def plain_circuit(layers, dt):
    """layers: one list of gates per layer, a gate a list of wave tuples."""
    placed, layer_start = [], 0.0
    for gates in layers:
        layer_max = 0.0
        for gate in gates:
            layer_max = max([layer_max] + [t0 + duration for _, t0, duration, _, _ in gate])
        for gate in gates:
            for channel, t0, duration, seq, ratio in gate:
                placed.append((channel, layer_start + t0, duration, seq, ratio))
        layer_start += layer_max
    return plain_package(placed, dt)


# --- the cases ---------------------------------------------------------------------------

def circuit_case(rng):
    circuit, layers = WaveCircuit(), []
    entities = [f"q{i:02d}" for i in range(20)]
    for layer in range(LAYERS):
        gates = []
        for g in range(GATES):
            pair = [entities[2 * g], entities[2 * g + 1]]
            gate = WaveGate(("CZ", pair))
            tuples = []
            for channel in (pair[0] + "XY", pair[0] + "Z", pair[1] + "XY"):
                duration = float(rng.randint(8, 40))
                samples = [rng.uniform(-1, 1) for _ in range(40)]
                gate.add_sequence(channel, "s", duration, samples)
                tuples.append((channel, 0.0, duration, np.array(samples), 1.0))
            circuit.add_wave_gate_obj(gate, layer)
            gates.append(tuples)
        layers.append(gates)
    return (lambda: circuit.get_sequences(DT)), (lambda: plain_circuit(layers, DT))


def package_case(rng):
    package, waves = WavePackage(), []
    for c in range(CHANNELS):
        channel = f"q{c:02d}XY"
        for k in range(SEQUENCES):
            samples = [rng.uniform(-1, 1) for _ in range(500)]
            package.add_sequence(channel, "s", 1000.0, samples, t0=1000.0 * k)
            waves.append((channel, 1000.0 * k, 1000.0, np.array(samples), 1.0))
    return (lambda: package.get_sequences(DT)), (lambda: plain_package(waves, DT))


def same(ours, plain):
    (grid, table), (plain_grid, plain_table) = ours, plain
    return (np.array_equal(grid, plain_grid) and table.keys() == plain_table.keys()
            and all(np.array_equal(table[k], plain_table[k]) for k in table))


def build():
    rng = random.Random(5)
    bench = harness.Bench(__file__)
    for label, make in (("(a) circuit 30x10x3", circuit_case), ("(b) package 20x10x500", package_case)):
        ours, plain = make(rng)
        bench.path(label, ours, plain, check=same, rounds=15,
                   peer_label="numpy resampling, slice-add per wave")
    return bench


if __name__ == "__main__":
    harness.main(build)
