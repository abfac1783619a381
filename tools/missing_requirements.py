"""Prints the requirements that the running interpreter does not satisfy.

Usage: python tools/missing_requirements.py FILE...

Reads pip requirement files (one requirement a line, # comments, -r FILE)
and prints each requirement whose distribution is not installed, or is
installed at a version its specifier rules out, or lacks what an asked-for
extra brings. Prints nothing when all are met, so that the install step can
skip pip. Exits 2 on a line it cannot judge (any other pip option).
"""

import os
import sys
from importlib import metadata

try:
    from packaging.requirements import Requirement
except ImportError:  # pip carries its own copy
    from pip._vendor.packaging.requirements import Requirement


def read_lines(path):
    """The requirement lines of a file, following -r includes."""
    lines = []
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split(" #", 1)[0].strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith(("-r ", "--requirement ")):
                included = line.split(None, 1)[1]
                lines += read_lines(os.path.join(os.path.dirname(path), included))
            elif line.startswith("-"):
                print(f"{path}:{number}: cannot check the option {line!r}; "
                      "pip reads the file itself", file=sys.stderr)
                sys.exit(2)
            else:
                lines.append(line)
    return lines


def satisfied(requirement, seen):
    try:
        version = metadata.version(requirement.name)
    except metadata.PackageNotFoundError:
        return False
    if not requirement.specifier.contains(version, prereleases=True):
        return False
    for extra in requirement.extras:
        key = (requirement.name.lower(), extra)
        if key in seen:
            continue
        seen.add(key)
        for line in metadata.requires(requirement.name) or []:
            needed = Requirement(line)
            # Only what the extra adds: lines whose marker names it.
            if needed.marker is None or "extra" not in str(needed.marker):
                continue
            if needed.marker.evaluate({"extra": extra}) and not satisfied(needed, seen):
                return False
    return True


def main(paths):
    missing = []
    for path in paths:
        for line in read_lines(path):
            requirement = Requirement(line)
            if requirement.marker is not None and not requirement.marker.evaluate():
                continue
            if not satisfied(requirement, set()):
                missing.append(line)
    if missing:
        print("\n".join(missing))


if __name__ == "__main__":
    main(sys.argv[1:])
