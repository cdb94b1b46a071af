#!/usr/bin/python3
"""Writes the payload reader fuzzer's seed corpus into a folder: one file per stream of the
corpus generator (tests/robustness/test_payload_corpus.py: plain data, numpy values, the
project's results and refused streams, server and client streams) and of the direct-line
sweep's real values and crafted payloads, the payloads kept in found_payloads.py and the
crashers kept in fuzz/crashers, each at most --max-len bytes.

    fuzz/seeds.py FOLDER [--max-len N]

Needs the build's packages on PYTHONPATH (build/python, build/test_python).
"""
import argparse
import hashlib
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tests" / "robustness"), str(ROOT / "tests" / "tools")]


def streams():
    import found_payloads
    import test_payload_corpus
    import test_reader_direct_line

    for case in test_payload_corpus.corpus():
        yield case.server
        yield case.client
    for _, data in test_reader_direct_line.round_trips() + test_reader_direct_line.crafted():
        yield data
    for _, data, _ in found_payloads.found() + found_payloads.adversarial():
        yield data
    for path in sorted((ROOT / "fuzz" / "crashers").glob("*")):
        yield path.read_bytes()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder", type=Path)
    parser.add_argument("--max-len", type=int, default=65536)
    options = parser.parse_args()
    options.folder.mkdir(parents=True, exist_ok=True)
    written = 0
    for data in streams():
        if len(data) <= options.max_len:
            (options.folder / hashlib.sha1(data).hexdigest()).write_bytes(data)
            written += 1
    print(f"{written} seeds in {options.folder}")


if __name__ == "__main__":
    main()
