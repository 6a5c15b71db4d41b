"""What the package declares to installers: ranges that other environments can meet,
the tested versions inside them, and the license shipped with it."""
import importlib.metadata
import pathlib
import tomllib

import pytest
from packaging.requirements import Requirement
from packaging.version import Version

ROOT = pathlib.Path(__file__).resolve().parent.parent
PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())


def requirements(extra=None):
    project = PROJECT["project"]
    texts = project["dependencies"] if extra is None else project["optional-dependencies"][extra]
    return [Requirement(t) for t in texts]


def runtime_requirements():
    return requirements() + [r for extra in ("onnx", "boost") for r in requirements(extra)]


def every_requirement():
    return runtime_requirements() + requirements("test")


@pytest.mark.parametrize("name, version", [
    ("numpy", "2.0.0"), ("numpy", "2.4.6"),
    ("pandas", "2.2.2"), ("pandas", "3.1.2"),
    ("scikit-learn", "1.6.0"), ("scikit-learn", "1.9.1"),
    ("scipy", "1.13.0"), ("scipy", "1.17.1"),
    ("packaging", "22.0"), ("packaging", "26.4"),
    ("six", "1.16.0"),
    ("protobuf", "7.37.0"),
    ("xgboost-cpu", "2.1.4"), ("xgboost-cpu", "3.2.0"),
])
def test_releases_the_package_was_run_with_are_admitted(name, version):
    (req,) = [r for r in runtime_requirements() if r.name == name]
    assert Version(version) in req.specifier


@pytest.mark.parametrize("name, version", [
    ("onnxruntime", "1.30.0"),   # ends the process on an empty batch to a nearest-neighbour step
    ("skl2onnx", "1.19.1"),      # writes bools into int attributes, which protobuf 7 refuses
    ("onnxmltools", "1.15.0"),   # the same
])
def test_releases_known_to_break_it_are_refused(name, version):
    (req,) = [r for r in runtime_requirements() if r.name == name]
    assert Version(version) not in req.specifier


def test_every_range_is_tested_at_both_ends():
    """`make test` runs the tested pins, `make test-lowest` each range's lower bound: every
    requirement needs both, and no range is closed above."""
    pins = {Requirement(t).name: Requirement(t) for t in PROJECT["tool"]["fenrix"]["tested-pins"]}
    for req in every_requirement():
        operators = {s.operator for s in req.specifier}
        assert operators == {">="}, str(req)
        assert req.name in pins, req.name
        (version,) = [s.version for s in pins[req.name].specifier]
        assert Version(version) in req.specifier, (str(pins[req.name]), str(req))
    assert set(pins) == {r.name for r in every_requirement()}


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
