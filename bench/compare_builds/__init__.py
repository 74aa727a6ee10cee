"""The parts of bench/compare-builds, one concern a module."""


class Failure(Exception):
    """One line for stderr, and the exit status."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status
