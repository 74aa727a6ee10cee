#!/usr/bin/env python3
"""Holds a results record to its schema (bench/record.schema.json, by python3-jsonschema) and to
what the schema cannot say (every round ran every build once): the committed fixture, or the
records named, and, with --fault, the fixture with one fault planted, which must be refused.

    check_record.py --bench DIR [--fault NAME] [RECORD...]

Exit status: 0 passed, 1 failed.
"""

import argparse
import copy
import importlib.util
import json
import sys
from pathlib import Path

FIXTURE = Path(__file__).resolve().parent / "fixtures" / "record.json"


def plant(record, fault):
    """The fixture with one fault a record can have."""
    damaged = copy.deepcopy(record)
    if fault == "NS_AS_TEXT":  # a figure written as a string
        damaged["runs"][0]["int"]["ns"] = str(damaged["runs"][0]["int"]["ns"])
    elif fault == "VALID_WITHOUT_COUNTS":  # a proof that passed with no elements counted
        damaged["builds"][0]["proof"]["read"] = None
    elif fault == "CACHED_WITHOUT_DATE":  # a proof from the cache that says not when it was made
        cached = next(b for b in damaged["builds"] if b["proof"]["origin"] == "cache")
        cached["proof"]["proven"] = None
    elif fault == "UNKNOWN_KIND":
        damaged["builds"][-1]["kind"] = "experimental"
    elif fault == "ROUND_SHORT":  # one run lost: a round without every build
        del damaged["runs"][len(damaged["runs"]) // 2]
    elif fault == "OTHER_VERSION":
        damaged["version"] = 3
    elif fault == "UNPLACED_RUN":  # a record of placements, one of whose runs has none
        damaged["version"] = 2
        for k, run in enumerate(damaged["runs"]):
            if k != len(damaged["runs"]) // 2:
                run["placement"] = {"int": 16 * k % 4096, "char": 16 * k % 4096}
    else:
        sys.exit(f"check_record: no fault {fault}")
    return damaged


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", type=Path, required=True)
    parser.add_argument("--fault")
    parser.add_argument("records", nargs="*", type=Path)
    args = parser.parse_args()
    sys.path.insert(0, str(args.bench))
    from compare_builds import record
    if importlib.util.find_spec("jsonschema") is None:  # without it, the schema holds nothing
        sys.exit("check_record: needs python3-jsonschema (Debian: python3-jsonschema)")
    paths = args.records or [FIXTURE]
    failures = []
    for path in paths:
        document = json.loads(path.read_text())
        if args.fault:
            document = plant(document, args.fault)
        problem = record.invalid(document)
        if problem:
            failures.append(f"{path.name}: {problem}")
    if failures:
        print("\n".join(f"rejected: {failure}" for failure in failures))
        return 1
    print(f"passed: {len(paths)} record{'s' if len(paths) > 1 else ''} of a version this "
          f"tool reads ({', '.join(map(str, record.READS))}), each whole")
    return 0


if __name__ == "__main__":
    sys.exit(main())
