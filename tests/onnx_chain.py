"""The export road shared by the converter tests: convert a fitted model with
skl2onnx, check the graph, and run it in onnxruntime with the package's
custom-operator library registered."""
import importlib

import numpy as np

TARGET_OPSET = {"": 17, "ai.onnx.ml": 3}
# The IR version of opset 17, which skl2onnx writes with it: a model built by hand
# states it, as onnx would write its own newest, which the older onnxruntime
# releases the package admits cannot read.
IR_VERSION = 8


def library_path(road="package"):
    """The custom-operator library a session registers: the package's own
    ("package"), or onnxruntime-extensions' ("extensions"), which runs the same
    kernels through its Python-operator bridge. A session takes one of the two."""
    from fenrix_libs.onnx_converters import wistrel

    if road == "package":
        return wistrel.library_path()
    import onnxruntime_extensions

    return onnxruntime_extensions.get_library_path()


def session(model, road="package", quiet=False):
    """An onnxruntime session over `model` with the custom-operator library of
    `road` registered; `quiet` keeps onnxruntime from logging failed runs."""
    import onnx
    import onnxruntime as ort

    if not isinstance(model, (bytes, str)):
        onnx.checker.check_model(model)
        model = model.SerializeToString()
    opts = ort.SessionOptions()
    opts.register_custom_ops_library(library_path(road))
    if quiet:
        opts.log_severity_level = 4
    return ort.InferenceSession(model, opts, providers=["CPUExecutionProvider"])


def custom_node_model(op_type, types, output_type, ranks=None, **attrs):
    """A model of one custom node of `op_type` over inputs in0, in1, ... of the given
    element types, of any shape or of the given ranks (the output of the first's)."""
    from onnx import helper

    def shape(rank):
        return None if rank is None else [None] * rank

    ranks = ranks or [None] * len(types)
    names = [f"in{i}" for i in range(len(types))]
    node = helper.make_node(op_type, names, ["out"], domain="ai.onnx.contrib", **attrs)
    graph = helper.make_graph(
        [node], "g", [helper.make_tensor_value_info(n, t, shape(r)) for n, t, r in zip(names, types, ranks)],
        [helper.make_tensor_value_info("out", output_type, shape(ranks[0]))])
    return helper.make_model(graph, ir_version=IR_VERSION,
                             opset_imports=[helper.make_opsetid("", 17), helper.make_opsetid("ai.onnx.contrib", 1)])


def convert(model, initial_types, **kwargs):
    """skl2onnx.to_onnx with skl2onnx's default options, as a user calls it (a test
    may still pass `target_opset`); the model is checked by `session`."""
    from skl2onnx import to_onnx

    return to_onnx(model, initial_types=initial_types, **kwargs)


def run(model, inputs, initial_types=None, **kwargs):
    """Convert (when `model` is not an ONNX graph yet), check and run; `inputs`
    maps input names to arrays (a bare array feeds the single input "X").
    Returns the list of outputs."""
    if not isinstance(inputs, dict):
        inputs = {"X": inputs}
    if not hasattr(model, "graph"):
        if initial_types is None:
            from skl2onnx.common.data_types import guess_data_type

            initial_types = []
            for name, v in inputs.items():
                v = np.asarray(v)
                kind = type(guess_data_type(v)[0][1])
                initial_types.append((name, kind([None] + list(v.shape[1:]))))
        model = convert(model, initial_types, **kwargs)
    return session(model).run(None, inputs)


def op_types(model):
    """The op types of the graph's nodes, in graph order."""
    return [node.op_type for node in model.graph.node]


def upstream(model, name):
    """The op types met walking up from the value `name` to a graph input: each
    node's first input that a node writes (initializers and graph inputs end it)."""
    producers = {out: node for node in model.graph.node for out in node.output}
    found = []
    while name in producers:
        node = producers[name]
        found.append(node.op_type)
        name = next((i for i in node.input if i in producers), None)
    return found


def declared_outputs(model):
    """(element type, shape) of each graph output; unknown dimensions are None. A
    sequence (ZipMap's list of dictionaries) is ("sequence", [None])."""
    out = []
    for value in model.graph.output:
        if not value.type.HasField("tensor_type"):
            out.append(("sequence", [None]))
            continue
        tensor = value.type.tensor_type
        dims = [d.dim_value if d.HasField("dim_value") else None for d in tensor.shape.dim]
        out.append((tensor.elem_type, dims))
    return out


def probabilities(proba, classes):
    """The probabilities an export gives as an array: ZipMap's list of one dict
    per row (skl2onnx's default) in the order of `classes`, or the array itself."""
    if isinstance(proba, list):
        return np.array([[row[c] for c in classes] for row in proba], dtype=np.float64).reshape(len(proba),
                                                                                              len(classes))
    return np.asarray(proba)


APART = """
import json, pickle, sys
sys.path.insert(0, {tests!r})
import numpy as np
from onnx.helper import np_dtype_to_tensor_dtype
import onnx_chain
with open({path!r}, "rb") as f:
    runs = pickle.load(f)
for label, model, feeds in runs:
    print(json.dumps({{"start": label}}), flush=True)
    try:
        outs = onnx_chain.session(model, quiet=True).run(None, feeds)
    except Exception as e:
        print(json.dumps({{"label": label, "error": type(e).__module__, "message": str(e)[:300]}}), flush=True)
        continue
    kept = [[list(o.shape), np_dtype_to_tensor_dtype(o.dtype)] if isinstance(o, np.ndarray) else [[len(o)], "sequence"]
            for o in outs]
    print(json.dumps({{"label": label, "outputs": kept}}), flush=True)
"""


def run_apart(python_run, folder, runs):
    """Runs each (label, model, feeds) of `runs` in onnxruntime, in order, in a
    process of its own (`python_run`), so that a run that ends the process fails
    the calling test alone. Returns label -> {"outputs": [[shape, element type or
    "sequence"], ...]} or {"error": the exception's module, "message": its text}."""
    import json
    import pathlib
    import pickle

    path = folder / "runs.pkl"
    path.write_bytes(pickle.dumps([(label, model if isinstance(model, bytes) else model.SerializeToString(), feeds)
                                   for label, model, feeds in runs]))
    done = python_run(APART.format(tests=str(pathlib.Path(__file__).parent), path=str(path)))
    lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    started = [line["start"] for line in lines if "start" in line]
    assert done.returncode == 0, f"the process ended ({done.returncode}) running {started[-1:]}: {done.stderr[-2000:]}"
    results = {line["label"]: line for line in lines if "label" in line}
    assert sorted(results) == sorted(label for label, _, _ in runs)
    return results


def check_apart(result, model, rows, refuser=None):
    """A result of `run_apart`: `rows` rows in each output, of the element type and
    width `model` declares; or, where `refuser` names an onnxruntime node, the
    error that node raised."""
    if refuser is not None and "error" in result:
        assert result["error"].startswith("onnxruntime"), result
        assert f"running {refuser} node" in result["message"], result
        return
    assert "outputs" in result, result
    declared = declared_outputs(model)
    assert len(result["outputs"]) == len(declared), (result, declared)
    for (shape, elem), (declared_elem, dims) in zip(result["outputs"], declared):
        assert elem == declared_elem and shape[0] == rows, (result, declared)
        assert all(d is None or d == s for d, s in zip(dims[1:], shape[1:])), (result, declared)


def initializer(model, seed):
    """The values of the one initializer whose name starts with `seed`."""
    from onnx import numpy_helper

    found = [i for i in model.graph.initializer if i.name.startswith(seed)]
    assert len(found) == 1, [i.name for i in model.graph.initializer]
    return numpy_helper.to_array(found[0])


def tensor_type(dtype):
    """The skl2onnx tensor type class of a numpy element type."""
    from skl2onnx.common.data_types import guess_data_type

    return type(guess_data_type(np.zeros((1, 1), dtype=dtype))[0][1])


def node_attributes(model, op_type):
    """The attributes of the one node of `op_type`, as Python values."""
    import onnx

    found = [n for n in model.graph.node if n.op_type == op_type]
    assert len(found) == 1, op_types(model)
    values = {a.name: onnx.helper.get_attribute_value(a) for a in found[0].attribute}
    return {k: v.decode() if isinstance(v, bytes) else v for k, v in values.items()}
