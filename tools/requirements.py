"""Print every requirement named in pyproject.toml, one per line.

The Makefile installs its environments from this list, so that pyproject.toml stays the
one place that names dependencies. A dependency declared as a range is printed as its
tested pins ([tool.fenrix] tested-pins), the newest release on each Python, whose markers
pip reads for the Python it installs into; with --lowest, as the lower bound of its range,
the oldest release the package declares it works with (on the lowest Python). A bound
that only keeps pip off a broken release (no lower bound, the name declared elsewhere
with one) prints nothing of its own.
"""
import pathlib
import re
import sys
import tomllib

root = pathlib.Path(__file__).resolve().parent.parent
data = tomllib.loads((root / "pyproject.toml").read_text())
lowest_end = sys.argv[1:] == ["--lowest"]
if sys.argv[1:] and not lowest_end:
    sys.exit("usage: requirements.py [--lowest]")
# the lowest environment installs the wheel built in the other one: no build tools
reqs = [] if lowest_end else list(data["build-system"]["requires"]) + data["tool"]["fenrix"]["dev-requires"]
reqs += data["project"]["dependencies"]
for extra in data["project"].get("optional-dependencies", {}).values():
    reqs += extra


def name_of(req):
    return re.match(r"[A-Za-z0-9_.-]+", req).group(0).lower().replace("_", "-")


def lower_bound(req):
    bound = re.search(r">=\s*([0-9][^,;\s]*)", req)
    return bound and bound.group(1)


def lowest(req):
    if "==" in req:
        return [req]
    if lower_bound(req) is None:
        if any(name_of(r) == name_of(req) and lower_bound(r) for r in reqs):
            return []
        sys.exit(f"{req!r} declares no lower bound to test")
    return [f"{name_of(req)}=={lower_bound(req)}"]


if lowest_end:
    printed = [line for r in reqs for line in lowest(r)]
else:
    pins = {}
    for p in data["tool"]["fenrix"].get("tested-pins", []):
        pins.setdefault(name_of(p), []).append(p)
    printed = [line for r in reqs for line in pins.get(name_of(r), [r])]
sys.stdout.write("\n".join(dict.fromkeys(printed)) + "\n")
