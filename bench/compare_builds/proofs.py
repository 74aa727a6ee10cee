"""Proves each build reads every element of both arrays in every pass: the debug registers'
check on its own binary, or the cache's proof of the very same bytes."""

import os
import re
import sys
import threading
from collections import namedtuple
from concurrent.futures import ThreadPoolExecutor, as_completed
from pathlib import Path

from compare_builds import Failure, interrupts, proof_cache
from compare_builds.progress import ProofRuns, ticking
from compare_builds.streams import say as say_once
from compare_builds.watched_bytes import RUNS_A_CPU

SKIP = 77  # the proof's status when the kernel gives no watchpoints
WATCHED_BYTES = Path(__file__).with_name("watched_bytes.py")
RUNS_FILE = "runs"  # in each prover's work folder: its runs made and planned, a line a run

# A build's proof: status "valid", "invalid" or "not proven"; read: (int, char) elements read in
# every pass, None when not proven or not counted (rejected first, for an array not found);
# why: the rejections, or the reason it was not proven; made: None when made in this run, else
# when the cache's proof of the same bytes was made; cache_note: what was wrong with the cache's
# entry for these bytes, which was ignored (and made again where this proof could be kept), or
# None; cache_unwritten: why this proof could not be kept in the cache, or None.
Proof = namedtuple("Proof", "status read why made cache_note cache_unwritten",
                   defaults=(None, None, None))


def prove_one(build, clock, work, jobs):
    name, cxx, flags, program = build
    result = interrupts.run(
        [sys.executable, str(WATCHED_BYTES), "--name", name, "--cxx", cxx,
         f"--flags={' '.join(flags)}", "--program", str(program), "--preload", str(clock),
         "--workdir", str(work / name), "--jobs", str(jobs),
         "--progress", str(work / name / RUNS_FILE)],
        hook="proof", env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    lines = result.stdout.splitlines()
    said = [line[len(name) + 2:] for line in lines if line.startswith(f"{name}: ")]
    if result.returncode == SKIP:
        reasons = [line[len("skipped: "):] for line in said if line.startswith("skipped: ")]
        if reasons:
            return Proof("not proven", None, reasons[0])
    counted = [re.fullmatch(r"per pass, by debug registers: int ([0-9]+) of 1000 elements read; "
                            r"char ([0-9]+) of 1000 elements read", line) for line in said]
    counted = [found for found in counted if found]
    rejected = [line[len("rejected: "):] for line in said if line.startswith("rejected: ")]
    if counted and result.returncode == 0 and not rejected:
        return Proof("valid", tuple(map(int, counted[0].groups())), "")
    if result.returncode == 1 and rejected:
        # Rejected for an array not found, a build's elements are not counted.
        return Proof("invalid", tuple(map(int, counted[0].groups())) if counted else None,
                     "; ".join(rejected))
    detail = (result.stderr.strip() or result.stdout.strip() or "no output").splitlines()[-1]
    raise Failure(f"the {name} build's proof ended with status {result.returncode}: {detail}")


def prove(builds, clock, work, cached=True, progress=None):
    """Each build's proof, counted by the debug registers on its own binary, all at once; or
    read from the cache, for the very same bytes on the same CPU by the same prover. progress:
    a line a proof, as each ends. Each proof made says what was wrong with its cache entry, if
    anything, and why it could not be kept; with no folder for the cache, one line on stderr
    says so and nothing is cached."""
    if isinstance(clock, str):  # the controlled clock did not build: nothing can be proven
        return {name: Proof("not proven", None, clock) for name, _, _, _ in builds}
    say = progress or (lambda line: None)
    if cached and proof_cache.folder() is None:
        say_once(f"compare-builds: no cache of proofs: {proof_cache.NO_FOLDER}; every build is "
                 "proven afresh")
        cached = False
        unwritten = proof_cache.NO_FOLDER
    else:
        unwritten = None
    keys = proof_cache.keys(builds, clock) if cached else {}
    proofs, damaged = {}, {}
    for name, fields in keys.items():
        found, damage = proof_cache.read(fields)
        if found:
            proofs[name] = Proof(*found)
            say(f"proving: {name} read from the cache (proven {found[3]})")
        elif damage:
            damaged[name] = damage
    todo = [build for build in builds if build[0] not in proofs]
    if todo:
        proofs.update(prove_afresh(todo, clock, work, say))
    for name, _, _, _ in todo:
        proof = proofs[name]
        if cached:
            unwritten = proof_cache.write(keys[name], proof.status, proof.read, proof.why)
        note = None
        if name in damaged:
            remade = unwritten is None and proof.status in proof_cache.KEPT
            note = (f"its entry in the proofs' cache was damaged ({damaged[name]}): ignored"
                    + (" and made again" if remade else ""))
        proofs[name] = proof._replace(cache_note=note, cache_unwritten=unwritten)
    return {name: proofs[name] for name, _, _, _ in builds}


def prove_afresh(builds, clock, work, say):
    """Proves every build at once: a line as each proof ends, and every few seconds one of how
    far they all are, with the time left from their runs still to make at the pace of the CPUs
    they keep busy (progress.ProofRuns)."""
    cpus = len(os.sched_getaffinity(0))
    # Every proof at once, so that a build that fails its first run fails the run then, not
    # after the proofs queued before it (9 s of two others' on 2 CPUs); and the prover's runs a
    # CPU between them. With one run a CPU, the proofs of three builds on 2 CPUs took 31 s; with
    # two, 17 s, in less CPU time.
    workers = len(builds)
    jobs = max(1, -(-RUNS_A_CPU * cpus // workers))
    runs = ProofRuns({name: work / name / RUNS_FILE for name, _, _, _ in builds}, cpus, jobs)
    lock = threading.Lock()  # the ticker's lines and the loop's, each whole

    def said(line):
        with lock:
            say(line)

    proofs = {}
    with ThreadPoolExecutor(workers) as pool, ticking(runs, said):
        futures = {pool.submit(prove_one, build, clock, work, jobs): build[0] for build in builds}
        try:
            for future in as_completed(futures):
                proofs[futures[future]] = future.result()
                done = len(proofs)
                said(runs.proven(futures[future], done))
        except Failure:
            # One failed proof fails the run: the others no longer matter, so they end now.
            for other in futures:
                other.cancel()
            interrupts.end_children()
            raise
    return proofs
