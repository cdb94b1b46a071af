"""A seeded differential fuzzer of the direct line's payload reader: cases go to the reader
(within the server's limits) and to pickle.loads with the allow-list
(tests/tools/payload_reference.py); the two answers must agree, and the reader must keep
within what it promises the payload: its budget in memory and its work bound in time.

The seeds are the corpus generator's streams (test_payload_corpus.py: server and client
streams), the direct-line sweep's round trips and crafted payloads, and every payload kept in
found_payloads.py (`seed_payloads`), each at most 16 KiB. Case N, for N below the number of
seeds, is seed N as it is; every later one is made from random.Random(f"{SEED}:{N}") alone:
half of them by the structure-aware generator (payload_grammar.py: numpy's makers at every
argument position, one value named many times through the memo, nesting to the bound, keys
of one hash, cycles), a fifth of those then mutated once; the others mutants of one seed
stream, one to three of bit flips, a truncation, opcodes spliced in from another seed (or
dropped, or doubled), a sized opcode's length changed, a memo index changed (or a MEMOIZE
added), an integer argument changed.

The cases run in child processes (this file run as a script; WORKERS of them), each with its
address space capped; before each case the child writes its number to a pipe, so a child
that dies or hangs (no answer within HANG_LIMIT) names the case, and a new child goes on
after it. A case fails on
- a crash or a hang;
- the reader passing the payload's work bound (processor time, payload_bounds.work_bound) or
  its budget: the child's peak resident size grown during the reading by more than
  payload_bounds.budget of the payload's length, MEMORY_SLACK more (MEMORY_SLACK_FACTOR times
  the budget under the debug allocator, whose every block is larger);
- a reading that leaves objects alive (`left_behind`), tried for every seed, every generated
  cycle and LEAK_PROBES of the other cases;
- an answer that differs: both read and the values differ (type for type, value for value,
  share for share); the reader reads what the reference refuses (but for the reference's
  RecursionError or MemoryError); the reader refuses with a class other than
  pickle.UnpicklingError and than the reference's; or the reader refuses what the reference
  reads for a reason outside DOCUMENTED_REFUSALS (`documented`).

In the suite: CASES cases (SOLVARIN_FUZZ_CASES=N for another count, SOLVARIN_FUZZ_SEED=N for
another seed). For long runs:

    PYTHONPATH=build/python:build/test_python /usr/bin/python3 \\
        tests/robustness/test_reader_differential.py --cases 1000000 [--workers 8] [--seed S]

prints the figures (cases a minute, reads, refusals, failures with their reproductions);
`--repro N` runs case N in this process and prints both answers.
"""
import base64
import concurrent.futures
import hashlib
import json
import os
import pickle
import pickletools
import random
import re
import shutil
import sys
import tempfile
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
BUILD = Path(os.environ.get("SOLVARIN_BUILD_DIR", ROOT / "build")).resolve()
sys.path[:0] = [str(HERE), str(HERE.parent / "tools")]
import payload_grammar  # noqa: E402
from payload_bounds import MiB, Peak, budget, work_bound  # noqa: E402
from sweep_children import PYTHON, SweepChild, add_child_arguments, package_path  # noqa: E402

DEBUG = os.environ.get("PYTHONMALLOC", "").startswith("debug")
SEED = int(os.environ.get("SOLVARIN_FUZZ_SEED", "0"))
CASES = int(os.environ.get("SOLVARIN_FUZZ_CASES", "12000" if DEBUG else "20000"))
WORKERS = min(4, os.cpu_count() or 1)
MAX_SEED = 1 << 14
GENERATED = 0.5  # the share of the cases past the seeds that the generator makes
HANG_LIMIT = 10.0  # seconds without an answer: the child is taken for hung
# What the peak resident size may grow past the budget during a reading: the allocator's
# own pages and what it keeps of earlier cases' free blocks in other size classes.
MEMORY_SLACK = 16 * MiB
MEMORY_SLACK_FACTOR = 3  # under the debug allocator, which pads every block
# The share of the cases past the seeds whose reading is repeated to see what it leaves
# behind; every seed's is, and every generated case made of a cycle.
LEAK_PROBES = 0.02
LEAK_READINGS = 5
ADDRESS_SPACE = 4 << 30
CRASH_MARKS = ("Fatal Python error", "terminate called", "AddressSanitizer", "runtime error:")

# The reader may refuse what pickle.loads with the allow-list reads for these reasons only,
# each known by its text: what the payload would hold past its budget, key work past the
# work bound, nesting past the depth bound, numpy's forms as numpy never writes them, and
# arrays of objects that hold themselves (a cycle the collector cannot free).
DOCUMENTED_REFUSALS = {
    "budget": ("the payload would allocate more than",),
    "work": ("steps to hash and compare in all",),
    "nesting": ("the payload nests", "a dtype nests more than"),
    "numpy's forms": ("numpy does not write", "not the one numpy builds",
                      "calls none of numpy's allowed globals", "numpy writes it only as",
                      "whose state never comes", "that it has built or used before"),
    "cycles through arrays": ("cycle",),
    # Plain data only as pickle's writer writes it: _codecs.encode, bytearray, bytes, complex
    # and set called with the arguments it gives them, items set, appended and added only to
    # a dict, list and set, a BUILD only of an array or dtype, no keyword arguments, no INST
    # or OBJ, and no READONLY_BUFFER (written after an out-of-band buffer only, which never
    # comes in a stream without them).
    "pickle's forms": ("is allowed for the byte strings pickle writes only",
                       "is allowed for the byte arrays pickle writes only",
                       "is allowed without arguments only", "the payload makes a complex number of",
                       "the payload makes a set of", "which is no dict", "which is no list",
                       "which is no set", "which the reader does not build",
                       "the payload makes an object with keyword arguments",
                       "a form pickle does not write for",
                       "which pickle writes for out-of-band data only"),
}
# What the reference may answer that gives no verdict on what the reader did (the child's
# address space is capped, and a comparison of deep values recurses).
NO_VERDICT = (RecursionError, MemoryError)


def documented(message):
    """The documented reason of a refusal's text, or None."""
    for reason, texts in DOCUMENTED_REFUSALS.items():
        if any(text in message for text in texts):
            return reason
    return None


# --- the seeds and the cases --------------------------------------------------------------------

def seeds():
    """The seed streams, each at most MAX_SEED bytes, without repeats, the same on every run:
    made without hash randomisation (the corpus's sets are written in their hash order), by a
    child where this process has it."""
    if os.environ.get("PYTHONHASHSEED") == "0":
        return _seeds()
    import subprocess

    path = package_path(BUILD, os.environ.get("PYTHONPATH"))
    made = subprocess.run([PYTHON, str(Path(__file__).resolve()), "--write-seeds"],
                          env=dict(os.environ, PYTHONHASHSEED="0", PYTHONPATH=path),
                          capture_output=True)
    if made.returncode != 0:
        raise RuntimeError("the seeds could not be made:\n" + made.stderr.decode()[-3000:])
    return pickle.loads(made.stdout)


def _seeds():
    import found_payloads
    import test_payload_corpus
    import test_reader_direct_line

    found = []
    for case in test_payload_corpus.corpus():
        found += [case.server, case.client]
    found += [data for _, data in test_reader_direct_line.round_trips()]
    found += [data for _, data in test_reader_direct_line.crafted()]
    found += [data for _, data in found_payloads.seed_payloads()]
    unique = {}
    for data in found:
        if len(data) <= MAX_SEED:
            unique.setdefault(hashlib.sha1(data).digest(), data)
    return list(unique.values())


# Opcodes whose argument is a length (of that many bytes) followed by the data.
_LENGTHS = {"BINUNICODE": 4, "SHORT_BINUNICODE": 1, "BINUNICODE8": 8, "BINBYTES": 4,
            "SHORT_BINBYTES": 1, "BINBYTES8": 8, "BYTEARRAY8": 8, "BINSTRING": 4,
            "SHORT_BINSTRING": 1, "FRAME": 8, "LONG1": 1, "LONG4": 4}
_MEMO = {"BINGET": 1, "LONG_BINGET": 4, "BINPUT": 1, "LONG_BINPUT": 4}
_INTS = {"BININT": 4, "BININT1": 1, "BININT2": 2}
NUMBERS = [0, 1, 2, 3, 7, 8, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0xFFFF, 0x10000, 2**20, 2**30,
           0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 2**62 + 2, 2**63 - 1, 2**63, 2**64 - 1]


def opcodes(data):
    """(name, start, end) of each opcode of a stream, as far as pickletools reads it."""
    found = []
    try:
        previous = None
        for op, _, at in pickletools.genops(data):
            if previous is not None:
                found.append((previous[0], previous[1], at))
            previous = (op.name, at)
            if op.name == "STOP":
                found.append((op.name, at, at + 1))
                previous = None
    except Exception:  # noqa: BLE001 - a seed the tools do not read whole: its opcodes so far
        pass
    return found


class CaseMaker:
    def __init__(self, streams):
        self.streams = streams
        self.parsed = {}

    def ops(self, index):
        if index not in self.parsed:
            self.parsed[index] = opcodes(self.streams[index])
        return self.parsed[index]

    def case(self, number):
        """(how it was made, bytes, where it comes from) of case `number`: a seed as it is, a
        generated payload (mutated once now and then; from "generated FORM", its first form)
        or a mutant of a seed."""
        if number < len(self.streams):
            return f"seed {number}", self.streams[number], "seed"
        rng = random.Random(f"{SEED}:{number}")
        if rng.random() < GENERATED:
            how, data, forms = payload_grammar.generated(rng)
            if rng.random() < 0.2:
                data, done = self.once(rng, data, None)
                how += "; then " + done
            return "generated, " + how, data, "generated " + forms[0]
        index = rng.randrange(len(self.streams))
        data = self.streams[index]
        how = [f"mutant of seed {index}"]
        for _ in range(rng.choice([1, 1, 1, 2, 3])):
            data, done = self.once(rng, data, index)
            how.append(done)
            index = None  # the opcodes below are no longer the seed's
        return ", ".join(how), data, "mutant"

    def once(self, rng, data, index):
        ops = self.ops(index) if index is not None else opcodes(data)
        kind = rng.choice(["flip", "flip", "truncate", "splice", "splice", "length", "memo",
                           "int"])
        if kind == "flip" or not ops:
            out = bytearray(data or b"\x00")
            spots = [rng.randrange(len(out) * 8) for _ in range(rng.randint(1, 4))]
            for bit in spots:
                out[bit // 8] ^= 1 << (bit % 8)
            return bytes(out), f"bits {spots} flipped"
        if kind == "truncate":
            at = rng.choice([rng.randrange(len(data)), rng.choice(ops)[1]])
            return data[:at], f"truncated at {at}"
        if kind == "splice":
            other = self.streams[rng.randrange(len(self.streams))]
            other_ops = opcodes(other) if len(other) < 4096 else []
            at = rng.choice(ops)[1]
            way = rng.choice(["insert", "drop", "double"]) if other_ops else rng.choice(
                ["drop", "double"])
            first = rng.randrange(len(ops))
            last = min(len(ops) - 1, first + rng.randint(0, 3))
            piece = data[ops[first][1]:ops[last][2]]
            if way == "insert":
                a = rng.randrange(len(other_ops))
                b = min(len(other_ops) - 1, a + rng.randint(0, 3))
                piece = other[other_ops[a][1]:other_ops[b][2]]
                return data[:at] + piece + data[at:], f"{len(piece)} bytes of opcodes " \
                    f"inserted at {at}"
            if way == "drop":
                return data[:ops[first][1]] + data[ops[last][2]:], \
                    f"opcodes {first}..{last} dropped"
            return data[:ops[last][2]] + piece + data[ops[last][2]:], \
                f"opcodes {first}..{last} doubled"
        table = {"length": _LENGTHS, "memo": _MEMO, "int": _INTS}[kind]
        spots = [(op[0], op[1]) for op in ops if op[0] in table]
        if not spots:
            if kind == "memo":  # a MEMOIZE after an opcode
                at = rng.choice(ops)[2]
                return data[:at] + b"\x94" + data[at:], f"MEMOIZE at {at}"
            return self.once(rng, data, None) if ops else (data, "unchanged")
        name, start = rng.choice(spots)
        width = table[name]
        if kind == "memo":
            old = int.from_bytes(data[start + 1:start + 1 + width], "little")
            value = rng.choice([old + 1, max(old - 1, 0), old + rng.randint(2, 50), 0,
                                rng.choice(NUMBERS)])
        elif kind == "length":
            old = int.from_bytes(data[start + 1:start + 1 + width], "little")
            value = rng.choice([old + 1, max(old - 1, 0), old * 2, 0, rng.choice(NUMBERS)])
        else:
            value = rng.choice(NUMBERS + [rng.randrange(1 << (8 * width))])
        value &= (1 << (8 * width)) - 1
        out = data[:start + 1] + value.to_bytes(width, "little") + data[start + 1 + width:]
        return out, f"{name} at {start} set to {value:#x}"


# --- one case -------------------------------------------------------------------------------

def memory_allowed(size):
    """What the peak resident size may grow by while the reader reads `size` bytes."""
    if DEBUG:
        return budget(size) * MEMORY_SLACK_FACTOR + MEMORY_SLACK
    return budget(size) + MEMORY_SLACK


def past_its_bounds(size, seconds, grown):
    """Why a reading of `size` bytes that took `seconds` of processor time and grew the peak
    by `grown` bytes (None: not measured) passed the reader's bounds, or None."""
    if seconds > work_bound(size):
        return f"the reader took {seconds:.2f} s of processor time, past its work bound of " \
               f"{work_bound(size):.2f} s"
    if grown is not None and grown > memory_allowed(size):
        return f"the reader's peak grew by {grown / MiB:.1f} MiB, past the budget of " \
               f"{budget(size) / MiB:.1f} MiB and its slack"
    return None


def left_behind(text, read=None):
    """The objects that LEAK_READINGS readings of `text` leave alive once their values and
    refusals are dropped, the collector run: the collector's count of the objects it tracks
    (every container), after a first reading, so that what it makes once (caches) is not
    counted. The allocator's own count of blocks would not do: it rises for a hundred
    readings of an ordinary array as numpy's and the allocator's pools fill, then stays."""
    import gc

    if read is None:
        from solvarin_probe import plain_pickle

        read = plain_pickle.read

    def once():
        try:
            read(text)
        except Exception:  # noqa: BLE001 - a refusal leaves nothing either
            pass

    once()
    gc.collect()
    before = len(gc.get_objects())
    for _ in range(LEAK_READINGS):
        once()
    gc.collect()
    return len(gc.get_objects()) - before


def verdict(data, side=lambda name: None, peak=None, probe=False):
    """("read" | "refused", None or the documented reason) when the reader answers as the
    rules allow, else ("failure", why). `side(name)` is called before each reader runs, so
    that a crash names the one that crashed: pickle.loads itself crashes on forms the reader
    must refuse (object items over bytes it does not own), and is not asked about a refusal
    of a documented reason, nor about a reading past its bounds. `peak` measures the
    reading's memory (a payload_bounds.Peak; made here when None); under AddressSanitizer,
    whose shadow memory is resident too, the memory is not judged. With `probe`, a reading
    that leaves memory behind (`left_behind`) fails too."""
    from payload_reference import difference, reference_loads
    from solvarin_probe import plain_pickle

    sanitized = "libasan" in os.environ.get("LD_PRELOAD", "")
    peak = peak or (None if sanitized else Peak())
    text = base64.b64encode(data).decode()
    side("reader")
    if peak:
        peak.start()
    used = time.process_time()
    try:
        got, value = "read", plain_pickle.read(text)[0]
    except Exception as error:  # noqa: BLE001 - every refusal is judged
        got, value = "refused", error
    seconds = time.process_time() - used
    passed = past_its_bounds(len(data), seconds, peak.grown() if peak else None)
    if passed:
        return "failure", passed
    if probe:
        left = left_behind(text)
        if left >= LEAK_READINGS:
            return "failure", f"the reader left {left} objects alive after {LEAK_READINGS} " \
                              f"readings ({'read' if got == 'read' else 'refused'})"
    if got == "refused" and isinstance(value, pickle.UnpicklingError) and documented(str(value)):
        return "refused", documented(str(value))
    side("reference")
    try:
        expected, reference = "read", reference_loads(data)
    except Exception as error:  # noqa: BLE001
        expected, reference = "refused", error
    if got == "read" and expected == "read":
        try:
            found = difference(reference, value)
        except NO_VERDICT:
            return "read", None
        return ("failure", f"read otherwise: {found}") if found else ("read", None)
    if got == "read":
        if isinstance(reference, NO_VERDICT):
            return "read", None
        return "failure", f"the reader reads what the reference refuses ({reference!r:.200})"
    if isinstance(value, pickle.UnpicklingError):
        if expected == "refused":
            return "refused", None
        return "failure", f"the reader refuses what the reference reads: {value!r:.300}"
    if expected == "refused" and isinstance(value, (type(reference), ) + (
            (Exception,) if isinstance(reference, NO_VERDICT) else ())):
        return "refused", None
    return "failure", f"the reader refuses with {type(value).__name__} ({value!s:.200}); " \
                      f"the reference {expected} it" + \
        (f" ({type(reference).__name__})" if expected == "refused" else "")


def child_main(options):
    import resource

    import sandbox

    sanitized = "libasan" in os.environ.get("LD_PRELOAD", "")
    peak = None if sanitized else Peak()  # its files opened before the confinement
    sandbox.confine(options.root)
    if not sanitized:
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))
    progress = os.dup2(options.progress_fd, 1000 + options.progress_fd)
    os.close(options.progress_fd)
    import warnings

    warnings.simplefilter("ignore")
    with open(options.seeds, "rb") as file:
        cases = CaseMaker(pickle.load(file))

    def report(line):
        data = (json.dumps(line) + "\n").encode()
        while data:
            data = data[os.write(progress, data):]

    counts = {}
    for number in range(options.start, options.stop):
        report({"k": "case", "i": number})
        how, data, source = cases.case(number)
        probe = source in ("seed", "generated cycle") or \
            random.Random(f"probe:{number}").random() < LEAK_PROBES
        outcome, why = verdict(data, lambda name: report({"k": "side", "s": name}), peak, probe)
        key = outcome if outcome == "failure" or why is None else f"{outcome}: {why}"
        counts[key] = counts.get(key, 0) + 1
        if source.startswith("generated"):
            key = f"{source}: {outcome}" + (" (documented)" if why and outcome != "failure"
                                            else "")
            counts[key] = counts.get(key, 0) + 1
        if outcome == "failure":
            report({"k": "failure", "i": number, "why": why, "how": how[:300]})
        if number % 100 == 0:  # the figures so far: a child that dies later keeps them
            report({"k": "counts", "counts": counts})
            counts = {}
        if number % 500 == 0:
            import gc

            gc.collect()
    report({"k": "counts", "counts": counts})
    report({"k": "end"})
    sys.stdout.flush()
    sandbox.exit_now(0)


# --- the parent -----------------------------------------------------------------------------

def failure_kind(why):
    """"bound" for a reading past the reader's bounds, "leak" for one that leaves memory
    behind, else "difference"."""
    if why.startswith(("the reader took", "the reader's peak")):
        return "bound"
    return "leak" if why.startswith("the reader left") else "difference"


def Child(seed_file, start, stop):
    """One child running cases [start, stop)."""
    return FuzzChild(Path(__file__).resolve(), "solvarin-fuzz-",
                     ["--seeds", str(seed_file), "--start", str(start), "--stop", str(stop)],
                     BUILD, HANG_LIMIT, CRASH_MARKS, SOLVARIN_FUZZ_SEED=str(SEED))


class FuzzChild(SweepChild):
    def trouble(self):
        found = super().trouble()
        return found if found is None or found.startswith("hang:") else "crash: " + found


def reproduction(number):
    return (f"SOLVARIN_FUZZ_SEED={SEED} PYTHONHASHSEED=0 PYTHONPATH={package_path(BUILD)} "
            f"{PYTHON} {Path(__file__).resolve()} --repro {number}")


def fuzz_slice(seed_file, start, stop):
    """Runs cases [start, stop), a new child after each crash or hang: (failures, counts)."""
    failures, counts = [], {}
    while start < stop:
        child = Child(seed_file, start, stop).wait()
        for line in child.lines:
            if line["k"] == "failure":
                failures.append({"kind": failure_kind(line["why"]), "i": line["i"],
                                 "why": line["why"], "how": line["how"]})
            elif line["k"] == "counts":
                for key, count in line["counts"].items():
                    counts[key] = counts.get(key, 0) + count
        trouble = child.trouble()
        if trouble is None:
            break
        if not any(line["k"] == "case" for line in child.lines):
            raise RuntimeError("a child ended before its first case:\n" +
                               "\n".join(child.stderr[-5:]))
        seen = [line for line in child.lines if line["k"] in ("case", "side")]
        numbers = [line["i"] for line in seen if line["k"] == "case"]
        failing = numbers[-1] if numbers else start
        if seen and seen[-1].get("s") == "reference":
            # pickle.loads, not the reader, went down on a case the reader did not refuse
            # for a documented reason: the reader's answer is judged against no reference.
            key = f"the reference {trouble.split(':')[0]}ed (the reader answered)"
            counts[key] = counts.get(key, 0) + 1
        else:
            tail = [line for line in child.stderr if line.strip()][-3:]
            failures.append({"kind": trouble.split(":")[0], "i": failing, "how": "",
                             "why": trouble + "".join(f"\n  | {line}" for line in tail)})
        start = failing + 1
    return failures, counts


def run(count, workers):
    """(failures, counts, seconds, seeds) of cases [0, count) over `workers` children."""
    streams = seeds()
    folder = Path(tempfile.mkdtemp(prefix="solvarin-fuzz-seeds-"))
    started = time.monotonic()
    try:
        seed_file = folder / "seeds.pickle"
        seed_file.write_bytes(pickle.dumps(streams, 4))
        # Slices of about 2,000 cases, taken in turn: a slow slice holds up one worker only.
        step = max(1, min(2000, count // workers))
        bounds = [(a, min(a + step, count)) for a in range(0, count, step)]
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            results = list(pool.map(lambda b: fuzz_slice(seed_file, *b), bounds))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    failures = [f for found, _ in results for f in found]
    counts = {}
    for _, found in results:
        for key, count in found.items():
            counts[key] = counts.get(key, 0) + count
    return failures, counts, time.monotonic() - started, len(streams)


KINDS = ("crash", "hang", "bound", "leak", "difference")


def summary(count, failures, counts, seconds, seed_count):
    kinds = {kind: sum(f["kind"] == kind for f in failures) for kind in KINDS}
    lines = [f"differential fuzz (seed {SEED}): {count} cases over {seed_count} seeds in "
             f"{seconds:.0f} s ({count / seconds * 60:.0f} a minute); "
             f"{kinds['crash']} crashes, {kinds['hang']} hangs, {kinds['bound']} readings past "
             f"their bounds, {kinds['leak']} leaving objects alive, {kinds['difference']} "
             f"unexplained differences"]
    lines += [f"  {key}: {number}" for key, number in sorted(counts.items())]
    # Crashes and hangs each with its reproduction; the others by kind (their text without
    # its numbers), each kind with its count and first case.
    kinds = {}
    for failure in failures:
        if failure["kind"] in ("crash", "hang"):
            lines.append(f"case {failure['i']}: {failure['why']}\n  {failure['how']}\n  "
                         f"{reproduction(failure['i'])}")
            continue
        key = re.sub(r"0x[0-9a-f]+|\d+", "_", failure["why"])[:120]
        kinds.setdefault(key, []).append(failure)
    for key, found in sorted(kinds.items(), key=lambda item: -len(item[1]))[:40]:
        lines.append(f"{len(found)} x {found[0]['why'][:300]}\n  {found[0]['how']}\n  "
                     f"{reproduction(found[0]['i'])}")
    return "\n".join(lines)


def test_cases_read_as_the_reference_reads_them_within_the_bounds():
    failures, counts, seconds, seed_count = run(CASES, WORKERS)
    print("\n" + summary(CASES, failures, counts, seconds, seed_count))
    assert not failures, summary(CASES, failures, {}, seconds, seed_count)
    # The generator reaches what each of its forms means: some case of each form is read, or
    # refused for a documented reason, rather than refused as bytes no reader takes.
    reached = {key.split(":")[0].split(" ", 1)[1] for key in counts
               if key.startswith("generated ") and (key.endswith(": read") or
                                                     key.endswith("(documented)"))}
    assert reached == set(payload_grammar.Grammar.FORMS), sorted(reached)


def test_the_peak_counts_what_a_reading_holds_at_its_height_and_nothing_before():
    peak = Peak()
    held = bytearray(64 * MiB)  # touched: every page resident
    del held
    peak.start()
    assert peak.grown() < 8 * MiB  # the earlier height is not this span's
    held = bytearray(48 * MiB)
    del held
    assert 44 * MiB <= peak.grown() < 60 * MiB


kept = []


@pytest.mark.parametrize("read, leaks", [
    (lambda text: [text, {"a": [1.5]}], False),
    (lambda text: (lambda cycle: cycle.append(cycle))([text]), False),  # the collector's
    (lambda text: int("x"), False),  # a refusal, with its traceback
    (lambda text: kept.append([text, object()]), True),
    (lambda text: (kept.append([]), int("x")), True),  # a refusal that keeps what it made
])
def test_what_a_reading_leaves_behind_is_told_from_what_it_frees(read, leaks):
    left = left_behind("payload", read)
    assert (left >= LEAK_READINGS) is leaks, left
    kept.clear()


def test_the_predicate_names_each_documented_refusal():
    """Each reason's text as the reader writes it, and refusals outside them."""
    assert documented("the payload would allocate more than 5 bytes (128 times ...)") == "budget"
    assert documented("the payload's keys would take more than 9 steps to hash and compare "
                      "in all") == "work"
    assert documented("the payload nests its containers more than 1000 deep") == "nesting"
    assert documented("the payload calls numpy.ndarray with a form numpy does not write") == \
        "numpy's forms"
    assert documented("global 'numpy.ndarray' is forbidden as a call (numpy writes it only as "
                      "the argument of _reconstruct)") == "numpy's forms"
    assert documented("an array of objects holds a container holding it: a cycle the garbage "
                      "collector cannot free") == "cycles through arrays"
    assert documented("the payload's keys share one hash more than 8 times in one "
                      "container") is None
    assert documented("global '_codecs.encode' is allowed for the byte strings pickle writes "
                      "only") == documented("global 'builtins.bytearray' is allowed for the "
                                            "byte arrays pickle writes only") == "pickle's forms"
    assert documented("the payload makes bytes through NEWOBJ, a form pickle does not write "
                      "for it") == "pickle's forms"
    assert documented("the payload makes numpy.ndarray through NEWOBJ, a form numpy does not "
                      "write for it") == "numpy's forms"
    assert documented("the payload makes a read-only buffer, which pickle writes for "
                      "out-of-band data only") == "pickle's forms"
    assert documented("the payload sets items of numpy.ndarray, which is no dict") == \
        documented("the payload makes an object through INST, a form pickle does not write for "
                   "plain data") == "pickle's forms"
    assert documented("pickle data was truncated") is None


def repro_main(number):
    how, data, _ = CaseMaker(seeds()).case(number)
    print(f"case {number} ({len(data)} bytes): {how}\n  {base64.b64encode(data).decode()[:2000]}")
    print("  verdict:", verdict(data, probe=True))


if __name__ == "__main__":
    import argparse

    parser = argparse.ArgumentParser()
    add_child_arguments(parser)
    parser.add_argument("--seeds")
    parser.add_argument("--repro", type=int)
    parser.add_argument("--cases", type=int)
    parser.add_argument("--workers", type=int, default=WORKERS)
    parser.add_argument("--seed", type=int)
    parser.add_argument("--write-seeds", action="store_true")
    options = parser.parse_args()
    if options.repro is not None and os.environ.get("PYTHONHASHSEED") != "0":
        # As the children read each case: without hash randomisation.
        os.execve(PYTHON, [PYTHON, *sys.argv], dict(os.environ, PYTHONHASHSEED="0"))
    if options.seed is not None:
        SEED = options.seed
        os.environ["SOLVARIN_FUZZ_SEED"] = str(SEED)
    if options.write_seeds:
        sys.stdout.buffer.write(pickle.dumps(seeds(), 4))
    elif options.child:
        child_main(options)
    else:
        # The packages write into HOME when imported: the run and the child that makes the
        # seeds get a home of their own, removed at the end.
        home = tempfile.mkdtemp(prefix="solvarin-fuzz-home-")
        os.environ["HOME"] = home
        try:
            if options.repro is not None:
                repro_main(options.repro)
            else:
                made = run(options.cases or CASES, options.workers)
                print(summary(options.cases or CASES, *made))
        finally:
            shutil.rmtree(home, ignore_errors=True)
