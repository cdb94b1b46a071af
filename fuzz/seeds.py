#!/usr/bin/python3
"""Writes the payload reader fuzzer's seed corpus into a folder: one file per stream of the
corpus generator (tests/robustness/test_payload_corpus.py: plain data, numpy values, the
project's results and refused streams, server and client streams), of the direct-line
sweep's real values and crafted payloads, every payload of the catalogue of found ones
(tests/robustness/found_payloads.py), and --generated payloads of the structure-aware
generator (tests/robustness/payload_grammar.py), each at most --max-len bytes.

    fuzz/seeds.py FOLDER [--max-len N] [--generated N]

Needs the build's packages on PYTHONPATH (build/python, build/test_python), and a HOME that
the packages may write into (scripts/fuzz gives it one of its own).
"""
import argparse
import hashlib
import random
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tests" / "robustness"), str(ROOT / "tests" / "tools")]


def streams(generated):
    import found_payloads
    import payload_grammar
    import test_payload_corpus
    import test_reader_direct_line

    for case in test_payload_corpus.corpus():
        yield case.server
        yield case.client
    for _, data in test_reader_direct_line.round_trips() + test_reader_direct_line.crafted():
        yield data
    for _, data in found_payloads.seed_payloads():
        yield data
    for number in range(generated):
        yield payload_grammar.generated(random.Random(f"seeds:{number}"))[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder", type=Path)
    parser.add_argument("--max-len", type=int, default=65536)
    parser.add_argument("--generated", type=int, default=2000)
    options = parser.parse_args()
    options.folder.mkdir(parents=True, exist_ok=True)
    written = 0
    for data in streams(options.generated):
        if len(data) <= options.max_len:
            (options.folder / hashlib.sha1(data).hexdigest()).write_bytes(data)
            written += 1
    print(f"{written} seeds in {options.folder}")


if __name__ == "__main__":
    main()
