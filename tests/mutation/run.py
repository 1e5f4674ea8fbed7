#!/usr/bin/env python3
"""Mutation run: each realistic fault of mutants.txt made alone in the
source tree, the dev build rebuilt, and the suites run until one fails.

    tests/mutation/run.py [--only ID,ID] [--list]

A mutant that no suite catches is a survivor: either a test is missing or
the mutant is equivalent, which its entry must then argue ("equivalent:").
The source files are restored after each mutant, also on interruption.
Exit status 1 when an unargued mutant survives, 2 when the baseline fails.
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.join(ROOT, "build", "mutation")
SLOW = "^(shared_test|ownership_test|real_store_test)$"


def parse(path):
    mutants, current = [], None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if line.startswith("## "):
                current = {"id": line[3:].split(":")[0].strip(), "title": line[3:].strip(), "line": number}
                mutants.append(current)
            elif current is not None and re.match(r"^(file|find|replace|equivalent|tests): ", line):
                key, value = line.split(": ", 1)
                current[key] = value.replace("\\n", "\n")
            elif line.strip() and not line.startswith("#") and current is not None:
                sys.exit(f"mutants.txt:{number}: not understood: {line}")
    for m in mutants:
        for key in ("file", "find", "replace"):
            if key not in m:
                sys.exit(f"mutants.txt:{m['line']}: {m['id']} has no {key}")
    return mutants


def run(cmd, timeout=None):
    return subprocess.run(cmd, cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=timeout)


def build():
    return run(["cmake", "--build", BUILD]).returncode == 0


def first_failure(tests, default):
    # The quick suites first: most mutants fall there, and the suites that
    # run as other users take minutes.
    if not default:
        return ctest_failure(["-R", tests])
    return ctest_failure(["-R", tests, "-E", SLOW]) or ctest_failure(["-R", SLOW])


def ctest_failure(select):
    # --stop-on-failure: a mutant is caught by the first suite that fails.
    out = run(["ctest", "--test-dir", BUILD, "--stop-on-failure", "--timeout", "600"] + select).stdout
    failed = re.findall(r"^\s*\d+/\d+ Test\s+#\d+: (\S+) \.+\*+\s*(?:Failed|Exception|Timeout)", out, re.M)
    failed += re.findall(r"^\s*\d+ - (\S+) \(", out, re.M)
    if failed:
        return failed[0]
    if "100% tests passed" not in out:
        return "ctest: " + (out.strip().splitlines() or ["no output"])[-1]
    return None


def main():
    # A stop by signal still restores the mutated file (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("mutation: stopped"))
    ap = argparse.ArgumentParser()
    ap.add_argument("--only", default="")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--mutants", default=os.path.join(os.path.dirname(__file__), "mutants.txt"))
    args = ap.parse_args()
    mutants = parse(args.mutants)
    if args.only:
        wanted = set(args.only.split(","))
        mutants = [m for m in mutants if m["id"] in wanted]
    if args.list:
        for m in mutants:
            print(m["title"])
        return 0
    default_tests = ("^(client_unit_test|protocol_test|ownership_test|real_store_test|tool_test|fault_test|shared_test"
                     "|double_test)$")
    if not os.path.exists(os.path.join(BUILD, "CMakeCache.txt")):
        if run(["cmake", "--preset", "dev", "-B", BUILD]).returncode != 0:
            sys.exit("mutation: configure failed")
    if not build():
        print("mutation: the unmutated tree does not build", file=sys.stderr)
        return 2
    failing = first_failure(default_tests, True)
    if failing:
        print(f"mutation: the unmutated tree fails {failing}", file=sys.stderr)
        return 2
    caught = survived = argued = invalid = 0
    unargued = []
    for m in mutants:
        path = os.path.join(ROOT, m["file"])
        with open(path, encoding="utf-8") as f:
            original = f.read()
        if original.count(m["find"]) != 1:
            print(f"{m['id']:<8} INVALID  'find' occurs {original.count(m['find'])} times in {m['file']}")
            invalid += 1
            continue
        started = time.monotonic()
        try:
            with open(path, "w", encoding="utf-8") as f:
                f.write(original.replace(m["find"], m["replace"]))
            if not build():
                print(f"{m['id']:<8} INVALID  does not build")
                invalid += 1
                continue
            by = first_failure(m.get("tests", default_tests), "tests" not in m)
        finally:
            with open(path, "w", encoding="utf-8") as f:
                f.write(original)
        seconds = time.monotonic() - started
        if by:
            caught += 1
            print(f"{m['id']:<8} caught   by {by} ({seconds:.0f} s)  {m['title']}")
        elif "equivalent" in m:
            argued += 1
            print(f"{m['id']:<8} equivalent ({seconds:.0f} s)  {m['title']}: {m['equivalent']}")
        else:
            survived += 1
            unargued.append(m["id"])
            print(f"{m['id']:<8} SURVIVED ({seconds:.0f} s)  {m['title']}")
        sys.stdout.flush()
    build()
    print(f"mutation: {len(mutants)} mutants: {caught} caught, {argued} survived as argued equivalent, "
          f"{survived} survived unargued, {invalid} invalid")
    if unargued:
        print("mutation: unargued survivors: " + ", ".join(unargued))
    return 1 if unargued or invalid else 0


if __name__ == "__main__":
    sys.exit(main())
