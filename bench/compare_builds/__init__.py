"""The parts of bench/compare-builds, one concern a module."""

import argparse


class Failure(Exception):
    """One line for stderr, and the exit status."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status


class OneLineParser(argparse.ArgumentParser):
    """A bad argument as a Failure: one line, status 2."""

    def error(self, message):
        raise Failure(message, 2)
