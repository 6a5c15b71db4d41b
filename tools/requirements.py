"""Print every requirement named in pyproject.toml, one per line.

The Makefile installs the development environment from this list, so that
pyproject.toml stays the one place that names dependencies.
"""
import pathlib
import sys
import tomllib

root = pathlib.Path(__file__).resolve().parent.parent
data = tomllib.loads((root / "pyproject.toml").read_text())
reqs = list(data["build-system"]["requires"])
reqs += data["tool"]["fenrix"]["dev-requires"]
reqs += data["project"]["dependencies"]
for extra in data["project"].get("optional-dependencies", {}).values():
    reqs += extra
sys.stdout.write("\n".join(dict.fromkeys(reqs)) + "\n")
