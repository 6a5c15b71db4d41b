"""Print every requirement named in pyproject.toml, one per line.

The Makefile installs its environments from this list, so that pyproject.toml stays the
one place that names dependencies. A dependency declared as a range is printed as its
tested pin ([tool.fenrix] tested-pins), the newest release; with --lowest, as the lower
bound of its range, the oldest release the package declares it works with.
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


def lowest(req):
    if "==" in req:
        return req
    bound = re.search(r">=\s*([0-9][^,;\s]*)", req)
    if bound is None:
        sys.exit(f"{req!r} declares no lower bound to test")
    return f"{name_of(req)}=={bound.group(1)}"


if lowest_end:
    reqs = [lowest(r) for r in reqs]
else:
    pins = {name_of(p): p for p in data["tool"]["fenrix"].get("tested-pins", [])}
    reqs = [pins.get(name_of(r), r) for r in reqs]
sys.stdout.write("\n".join(dict.fromkeys(reqs)) + "\n")
