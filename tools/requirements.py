"""Print every requirement named in pyproject.toml, one per line.

The Makefile installs the development environment from this list, so that
pyproject.toml stays the one place that names dependencies. A dependency
declared as a range is printed as its tested pin ([tool.fenrix] tested-pins).
"""
import pathlib
import re
import sys
import tomllib

root = pathlib.Path(__file__).resolve().parent.parent
data = tomllib.loads((root / "pyproject.toml").read_text())
reqs = list(data["build-system"]["requires"])
reqs += data["tool"]["fenrix"]["dev-requires"]
reqs += data["project"]["dependencies"]
for extra in data["project"].get("optional-dependencies", {}).values():
    reqs += extra


def name_of(req):
    return re.match(r"[A-Za-z0-9_.-]+", req).group(0).lower().replace("_", "-")


pins = {name_of(p): p for p in data["tool"]["fenrix"].get("tested-pins", [])}
reqs = [pins.get(name_of(r), r) for r in reqs]
sys.stdout.write("\n".join(dict.fromkeys(reqs)) + "\n")
