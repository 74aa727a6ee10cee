"""What bench/compare-builds was asked to do, made once from its command line and frozen: every
module that measures reads its part from here. What a run finds (the rounds it ran, the files it
wrote) goes into its record, never back into the settings."""

from dataclasses import dataclass
from pathlib import Path


@dataclass(frozen=True)
class Settings:
    command: tuple  # the command line, as the record keeps it
    rounds: object  # the rounds asked (N): the fixed number, or the most with an adaptive rule
    precision: object  # --precision as a share (0.01), or None
    budget: object  # --budget in seconds, or None
    match: str  # the regex on build (or compiler) and reference names
    pinned_cpu: object  # --cpu, the CPU every run is pinned to; None without taskset
    control: bool
    csv: object  # each output asked for: a Path, or None
    plot: object
    json: object
    record: object
    variants: Path
    source: Path
    counters: Path
    no_wait: bool
    no_cache: bool
    compilers: bool
    pick: bool
    installed_compilers: tuple  # (name, path) of each compiler on PATH, with --compilers
    compiler_list: tuple  # those --match selects
    presets_file: object  # what --pick writes (CMakeUserPresets.json), with --compilers
    tmp: Path  # the folder the run's scratch folder goes in

    OUTPUTS = ("csv", "plot", "json", "record")  # the options that name a file the run writes
    INPUTS = ("variants", "source", "counters")

    @property
    def adaptive(self):
        """Rounds added until the ratios are resolved or the budget is spent, not N fixed."""
        return self.precision is not None or self.budget is not None

    @property
    def pin(self):
        """The command that pins a run to the CPU: none without taskset."""
        return [] if self.pinned_cpu is None else ["taskset", "-c", self.pinned_cpu]

    def outputs(self):
        """(option, path) of every file the run was asked to write, --pick's file last."""
        asked = [(f"--{option}", getattr(self, option)) for option in self.OUTPUTS
                 if getattr(self, option)]
        return asked + ([("--pick", self.presets_file)] if self.pick else [])
