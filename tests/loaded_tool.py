"""bench/compare-builds itself, for the checks that call its functions rather than run it."""

import importlib.machinery
import importlib.util


def tool_module(tree):
    """bench/compare-builds of the project at tree, loaded as a module, its main never called."""
    loader = importlib.machinery.SourceFileLoader("compare_builds_tool",
                                                  str(tree / "bench" / "compare-builds"))
    described = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(described)
    loader.exec_module(module)
    return module
