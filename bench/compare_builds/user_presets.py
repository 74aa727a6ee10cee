"""The presets fastest in CMakeUserPresets.json, the file CMake keeps for a user's own presets:
replaced, and every other preset in the file kept as it was."""

import json
import os

from compare_builds import Failure, inputs
from compare_builds.builds import cached_compiler
from compare_builds.whole_file import Output

FILE_NAME = "CMakeUserPresets.json"
PRESET = "fastest"
KINDS = ("configurePresets", "buildPresets", "workflowPresets")
VERSION = 6  # the first with workflow presets


def read(path):
    """The file's presets, or None when there is none. A file that is not a presets file ends
    the run with status 2 and stays as it is."""
    if not path.exists():
        return None
    try:
        data = inputs.load_json(path, inputs.TEXT)  # bounded, strict: no NaN a write would lose
    except Failure as error:
        raise Failure(f"{path} cannot be read as JSON, so --pick leaves it as it is: "
                      f"{str(error).removeprefix(f'{path}: ')}", 2) from None
    if not isinstance(data, dict) or not all(
            isinstance(data.get(kind, []), list) and all(
                isinstance(preset, dict) for preset in data.get(kind, []))
            for kind in KINDS):
        raise Failure(f"{path} is not a CMake presets file (an object with lists of presets), "
                      "so --pick leaves it as it is", 2)
    return data


def presets(compiler, description):
    return {
        "configurePresets": {
            "name": PRESET,
            "displayName": description,
            "inherits": "default",
            "binaryDir": "${sourceDir}/build/fastest",
            "cacheVariables": {"CMAKE_CXX_COMPILER": compiler},
        },
        "buildPresets": {"name": PRESET, "configurePreset": PRESET},
        "workflowPresets": {
            "name": PRESET,
            "steps": [{"type": "configure", "name": PRESET}, {"type": "build", "name": PRESET}],
        },
    }


def output(path, compiler, description):
    """The file with the presets fastest, building with compiler, in the place of the old ones
    or after the others, every other preset kept: as one of the run's outputs, written whole
    with them, so a failure leaves the old file."""
    data = read(path) or {"version": VERSION}
    if not isinstance(data.get("version"), int) or data["version"] < VERSION:
        data["version"] = VERSION
    for kind, preset in presets(compiler, description).items():
        kept = data.setdefault(kind, [])
        places = [i for i, old in enumerate(kept) if old.get("name") == PRESET]
        kept[:] = [old for old in kept if old.get("name") != PRESET]
        kept.insert(places[0] if places else len(kept), preset)
    return Output(path, lambda file: file.write(json.dumps(data, indent=2) + "\n"))


def configured_with_other(build, compiler):
    """Whether the build directory exists, configured with a compiler other than this one."""
    cached = cached_compiler(build)
    return cached is not None and os.path.realpath(cached) != os.path.realpath(compiler)
