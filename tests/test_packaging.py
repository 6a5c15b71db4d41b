"""What the package declares to installers: ranges that other environments can meet,
the tested versions inside them, and the license shipped with it."""
import importlib.metadata
import json
import pathlib
import subprocess
import sys
import tomllib
import urllib.parse

import pytest
from packaging.requirements import Requirement
from packaging.specifiers import SpecifierSet
from packaging.version import Version

ROOT = pathlib.Path(__file__).resolve().parent.parent
PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())
# each Python CI runs the suite on, as its classifier names it
PYTHONS = [c.rsplit(" :: ", 1)[1] for c in PROJECT["project"]["classifiers"]
           if c.startswith("Programming Language :: Python :: 3.")]
# (extra, name) -> the first release refused where an outside pair is known broken
CAPS = {("onnx", "scikit-learn"): "1.10"}


def requirements(extra=None):
    project = PROJECT["project"]
    texts = project["dependencies"] if extra is None else project["optional-dependencies"][extra]
    return [Requirement(t) for t in texts]


def runtime_requirements():
    return requirements() + [r for extra in ("onnx", "boost") for r in requirements(extra)]


def every_requirement():
    return runtime_requirements() + requirements("test")


def pins_on(python):
    """The tested pin of each dependency that pip installs on `python` ("3.13")."""
    pins = {}
    for text in PROJECT["tool"]["fenrix"]["tested-pins"]:
        pin = Requirement(text)
        if pin.marker is None or pin.marker.evaluate({"python_version": python}):
            assert pin.name not in pins, (python, text)
            (spec,) = pin.specifier
            assert spec.operator == "==", text
            pins[pin.name] = Version(spec.version)
    return pins


def admits(name, version, extras=("onnx", "boost")):
    """Whether the core and the given extras admit `version` of `name`."""
    reqs = requirements() + [r for extra in extras for r in requirements(extra)]
    found = [r for r in reqs if r.name == name]
    assert found, name
    return all(Version(version) in r.specifier for r in found)


@pytest.mark.parametrize("name, version", [
    ("numpy", "2.0.0"), ("numpy", "2.4.6"), ("numpy", "2.5.5"),
    ("pandas", "2.2.2"), ("pandas", "3.1.2"),
    ("scikit-learn", "1.6.0"), ("scikit-learn", "1.9.1"),
    ("scipy", "1.13.0"), ("scipy", "1.17.1"), ("scipy", "1.18.1"),
    ("packaging", "22.0"), ("packaging", "26.4"),
    ("six", "1.16.0"),
    ("protobuf", "7.37.0"),
    # 3.0 and 3.1 estimate a one-class logistic base score they refuse; the classifier gives its own
    ("xgboost-cpu", "2.1.4"), ("xgboost-cpu", "3.0.5"), ("xgboost-cpu", "3.1.3"), ("xgboost-cpu", "3.4.1"),
    # IR version 14 by default, which onnxruntime 1.31 cannot read; skl2onnx states its own
    ("onnx", "1.23.2"), ("onnxruntime", "1.31.1"),
])
def test_releases_the_package_was_run_with_are_admitted(name, version):
    assert admits(name, version)


@pytest.mark.parametrize("name, version", [
    ("onnxruntime", "1.30.0"),   # ends the process on an empty batch to a nearest-neighbour step
    ("skl2onnx", "1.19.1"),      # writes bools into int attributes, which protobuf 7 refuses
    ("onnxmltools", "1.15.0"),   # the same
    ("scikit-learn", "1.10.0"),  # skl2onnx 1.20.0 fails to import on it
])
def test_releases_known_to_break_it_are_refused(name, version):
    assert not admits(name, version)


def test_scikit_learn_1_10_is_kept_off_by_the_onnx_extra_alone():
    assert admits("scikit-learn", "1.10.0", extras=())
    assert admits("scikit-learn", "1.10.0", extras=("boost", "test"))
    assert not admits("scikit-learn", "1.10.0", extras=("onnx",))


@pytest.mark.parametrize("python", PYTHONS)
def test_every_range_is_tested_at_both_ends(python):
    """`make test` runs the tested pins of its Python, `make test-lowest` each range's
    lower bound on the lowest Python: every requirement needs both, and a range is
    closed above only by a cap on a known broken pair."""
    pins = pins_on(python)
    assert set(pins) == {r.name for r in every_requirement()}
    for extra in [None, *PROJECT["project"]["optional-dependencies"]]:
        for req in requirements(extra):
            operators = {s.operator for s in req.specifier}
            if operators == {"<"}:
                (cap,) = req.specifier
                assert CAPS.get((extra, req.name)) == cap.version, str(req)
                assert any(r.name == req.name and ">=" in {s.operator for s in r.specifier}
                           for r in every_requirement()), str(req)
            else:
                assert operators == {">="}, str(req)
            assert pins[req.name] in req.specifier, (python, str(pins[req.name]), str(req))


def test_the_tested_pythons_are_the_ones_declared():
    """The lowest Python the package declares is the lowest tested, where `make
    test-lowest` runs; every tested one is admitted."""
    declared = SpecifierSet(PROJECT["project"]["requires-python"])
    assert PYTHONS == sorted(PYTHONS, key=Version) and len(PYTHONS) >= 2
    assert all(Version(p) in declared for p in PYTHONS)
    assert str(declared) == f">={PYTHONS[0]}"


def printed(*args):
    """What tools/requirements.py prints for the Makefile's environments."""
    done = subprocess.run([sys.executable, str(ROOT / "tools" / "requirements.py"), *args],
                          capture_output=True, text=True, check=True)
    return [Requirement(line) for line in done.stdout.splitlines()]


@pytest.mark.parametrize("python", PYTHONS)
def test_the_newest_environment_installs_one_tested_pin_of_each(python):
    """pip, reading the markers for `python`, gets exactly the tested pins of that
    Python: the cap of a broken pair adds no requirement of its own."""
    got = [r for r in printed() if r.marker is None or r.marker.evaluate({"python_version": python})]
    pins = {r.name: next(iter(r.specifier)) for r in got if r.name in pins_on(python)}
    assert len({r.name for r in got}) == len(got), [str(r) for r in got]
    assert {name: Version(spec.version) for name, spec in pins.items()} == pins_on(python)
    assert all(spec.operator == "==" for spec in pins.values())


def test_the_lowest_environment_installs_each_lower_bound_once():
    got = printed("--lowest")
    assert len({r.name for r in got}) == len(got), [str(r) for r in got]
    lower = {r.name: Version(s.version) for r in every_requirement() for s in r.specifier if s.operator == ">="}
    assert {r.name: Version(next(iter(r.specifier)).version) for r in got} == lower
    assert all(next(iter(r.specifier)).operator == "==" and r.marker is None for r in got)


def test_license_file_is_declared_and_shipped():
    assert PROJECT["project"]["license"] == "Apache-2.0"
    assert PROJECT["project"]["license-files"] == ["LICENSE"]
    assert "Apache License" in (ROOT / "LICENSE").read_text()
    try:
        dist = importlib.metadata.distribution("fenrix_libs")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("the package is not installed (in-place build)")
    assert dist.metadata["License-Expression"] == "Apache-2.0"
    assert any(f.name == "LICENSE" for f in dist.files or [])


def readme_install_recipe():
    """The README's shell lines that add a built wheel to an environment, as written."""
    text = (ROOT / "README.md").read_text()
    block = text.split("pip wheel . --no-deps -w dist\n", 1)[1].split("```", 1)[0]
    return [line for line in block.splitlines() if line.strip()]


def test_the_install_recipe_runs_again_where_the_package_is_installed(tmp_path):
    # the environment the suite runs in holds the package, installed from its wheel: the
    # README's recipe, run there, is the recipe run a second time
    try:
        dist = importlib.metadata.distribution("fenrix_libs")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("the package is not installed (in-place build)")
    url = json.loads(dist.read_text("direct_url.json") or "{}").get("url", "")
    wheel = pathlib.Path(urllib.parse.unquote(urllib.parse.urlparse(url).path))
    if wheel.suffix != ".whl" or not wheel.exists():
        pytest.skip("the package was not installed from a wheel file that is still there")
    freeze, install = readme_install_recipe()
    pip = [sys.executable, "-m", "pip", "--disable-pip-version-check"]
    assert freeze.startswith("pip freeze ") and freeze.endswith(" > installed.txt")
    frozen = subprocess.run(pip + freeze.split()[1:-2], capture_output=True, text=True, check=True).stdout
    assert "fenrix" not in frozen.lower()
    (tmp_path / "installed.txt").write_text(frozen)
    assert install.startswith('pip install "$(ls dist/fenrix_libs-*.whl)[onnx,boost]"')
    args = [f"{wheel}[onnx,boost]"] + install.split('[onnx,boost]"', 1)[1].split()
    run = subprocess.run(pip + ["install", "--dry-run", "--no-index"] + args, cwd=tmp_path,
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
