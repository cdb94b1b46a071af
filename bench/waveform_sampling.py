"""Package and circuit sampling against plain Python + numpy doing the same work.

Run by hand:  SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/waveform_sampling.py

(a) a circuit of 30 layers x 10 gates on 20 entities, 3 sequences of 40 samples per gate,
    durations 8-40, sampled with WaveCircuit.get_sequences(0.25);
(b) a package of 20 channels x 10 sequences of 500 samples lasting 1,000 each (40,000 samples
    per channel), sampled with WavePackage.get_sequences(0.25).

The plain version walks the same layers, resamples each wave (arange, linspace, floor, take)
and slice-adds it into its channel, on the same waves held as tuples. Both sides must give
equal grids and channel arrays (carrier off). Prints both times and plain / ours; exits
non-zero when a ratio is below its floor (2.0 and 1.5) or when the results differ.
"""
import os
import random
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("SOLVARIN_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(BUILD / "python"))
os.environ["HOME"] = tempfile.mkdtemp(prefix="bench-waveform-")

from solvarin_client.waveform import WaveCircuit, WavePackage, WaveGate  # noqa: E402

DT = 0.25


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
    for layer in range(30):
        gates = []
        for g in range(10):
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
    for c in range(20):
        channel = f"q{c:02d}XY"
        for k in range(10):
            samples = [rng.uniform(-1, 1) for _ in range(500)]
            package.add_sequence(channel, "s", 1000.0, samples, t0=1000.0 * k)
            waves.append((channel, 1000.0 * k, 1000.0, np.array(samples), 1.0))
    return (lambda: package.get_sequences(DT)), (lambda: plain_package(waves, DT))


def same(ours, plain):
    (grid, table), (plain_grid, plain_table) = ours, plain
    return (np.array_equal(grid, plain_grid) and table.keys() == plain_table.keys()
            and all(np.array_equal(table[k], plain_table[k]) for k in table))


def best_time(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    rng = random.Random(5)
    failed = False
    for label, make, floor, repeat in (("(a) circuit 30x10x3", circuit_case, 2.0, 15),
                                       ("(b) package 20x10x500", package_case, 1.5, 15)):
        ours, plain = make(rng)
        if not same(ours(), plain()):
            print(f"{label}: results differ")
            failed = True
            continue
        ours_t, plain_t = best_time(ours, repeat), best_time(plain, repeat)
        ratio = plain_t / ours_t
        print(f"{label}: ours {ours_t * 1e3:.2f} ms, plain {plain_t * 1e3:.2f} ms, "
              f"ratio {ratio:.2f} (floor {floor})")
        failed |= ratio < floor
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
