"""The parts of bench/compare-builds, one concern a module."""

import argparse


class Failure(Exception):
    """One line for stderr, and the exit status."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status


# Every tool's --help folded at this width, whatever the terminal's: the hand-folded text of
# each tool's docstring and argparse's own lines alike.
HELP_WIDTH = 100


def help_formatter(prog):
    """The tools' --help: their docstrings' text as written, argparse's lines at HELP_WIDTH."""
    return argparse.RawDescriptionHelpFormatter(prog, width=HELP_WIDTH, max_help_position=24)


class OneLineParser(argparse.ArgumentParser):
    """A bad argument as a Failure: one line, status 2."""

    def error(self, message):
        raise Failure(message, 2)
