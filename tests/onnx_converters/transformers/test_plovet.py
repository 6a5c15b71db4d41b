"""A fitted TextTransformer converts to text cleaning, TF-IDF, SVD, NaN cleaning and split nodes, one output per column."""
import warnings

import numpy as np
import pytest
from skl2onnx.common.data_types import DoubleTensorType, StringTensorType

from fenrix_libs.onnx_converters.transformers import plovet  # noqa: F401  (registers the hooks)
from fenrix_libs.transformers.brellik import TextTransformer
from tests.onnx_converters import tree_data

HEADERS = ["a", "t", "b", "u"]
TYPES = [DoubleTensorType([None, 1]), StringTensorType([None, 1]), DoubleTensorType([None, 1]),
         StringTensorType([None, 1])]


@pytest.fixture(autouse=True)
def quiet():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


@pytest.fixture
def table(sentences):
    n = 240
    rng = np.random.default_rng(0)
    X = np.empty((n, 4), dtype=object)
    X[:, 0] = rng.normal(size=n)
    X[:, 1] = [sentences[i % len(sentences)] for i in range(n)]
    X[:, 2] = rng.normal(size=n)
    X[:, 3] = [sentences[(7 * i + 3) % len(sentences)] for i in range(n)]
    return X


def convert_and_run(t, X, chain, precision=(np.float64, DoubleTensorType)):
    """Convert with one input per column, named as the columns, and run fed by those names."""
    dtype, tensor = precision
    types = [tensor([None, 1]) if i in (0, 2) else TYPES[i] for i in range(4)]
    model = chain.convert(t, list(zip(HEADERS, types)))
    sess = chain.session(model)
    feed = [X[:, [i]].astype(dtype) if i in (0, 2) else X[:, [i]] for i in range(4)]
    return model, sess.run(None, dict(zip(HEADERS, feed)))


def output_names(t):
    """The graph's output names: each kept input under PREFIX and its own name, then the new headers."""
    kept = len(HEADERS) - len(t.columns_to_be_deleted)
    return [plovet.PREFIX + h if k < kept else h for k, h in enumerate(t.column_headers_list)]


@pytest.mark.parametrize("options, drop, width", [
    pytest.param({"tf_idf": {}}, False, 4 + 60, id="svd-kept-text"),
    pytest.param({"tf_idf": {"output_dim": 5}}, True, 2 + 10, id="svd-dropped-text"),
    pytest.param({"tf_idf": {"output_dim": 3}, "word2vec": {"output_dim": 2}}, True, 2 + 10, id="two-subs"),
])
@pytest.mark.parametrize("transformed", [False, True], ids=["after-fit", "after-a-transform"])
def test_graph_matches_transform(options, drop, width, transformed, table, chain, same_columns, precision):
    # after a transform the sub-transformers hold their new headers: the graph reads them back
    t = TextTransformer(options, column_headers_list=list(HEADERS), drop_columns=drop)
    X = table.copy()
    t.fit(X)
    if transformed:
        t.transform(X.copy())
    model, outs = convert_and_run(t, X, chain, precision)
    expected = t.transform(X.copy())
    assert list(t.text_columns) == [1, 3] and expected.shape[1] == width
    assert outs[0].dtype == precision[0]  # kept numbers keep their element type
    names = [o.name for o in model.graph.output]
    if len(set(t.column_headers_list)) == len(names):
        assert names == output_names(t)
    else:  # two sub-transformers repeat the headers; the graph names stay distinct
        assert len(set(names)) == len(names) == len(t.column_headers_list)
    same_columns(outs, expected, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("drop", [True, False], ids=["text-dropped", "text-kept"])
def test_a_whole_table_is_fed_by_the_declared_names(whole_table, drop, n_rows, precision, chain, same_columns):
    # a kept input's output must not take its input's name: skl2onnx would rename the graph input
    dtype, tensor = precision
    names = ["product", "review", "score"]
    t = TextTransformer({"tf_idf": {"output_dim": 3}}, column_headers_list=list(names), drop_columns=drop)
    t.fit(whole_table.copy())
    model = chain.convert(t, [("product", tensor([None, 1])), ("review", StringTensorType([None, 1])),
                              ("score", tensor([None, 1]))])
    assert [i.name for i in model.graph.input] == names
    X = tree_data.rows(whole_table, n_rows)
    outs = chain.session(model).run(None, {"product": X[:, [0]].astype(dtype), "review": X[:, [1]],
                                           "score": X[:, [2]].astype(dtype)})
    same_columns(outs, t.transform(X.copy()), rtol=1e-5, atol=1e-6)
    kept = ["product", "score"] if drop else names
    assert [o.name for o in model.graph.output] == [plovet.PREFIX + n for n in kept] + t.column_headers_list[len(kept):]


def test_narrow_vocabulary_passes_the_tfidf_columns(table, chain, same_columns):
    # no wider vocabulary than output_dim: the SVD stays unfitted, the TF-IDF columns are the features
    t = TextTransformer({"tf_idf": {"output_dim": 5000}}, column_headers_list=list(HEADERS), text_columns=[1])
    X = table.copy()
    t.fit(X)
    model, outs = convert_and_run(t, X, chain)
    expected = t.transform(X.copy())
    assert not any(n.op_type == "MatMul" for n in model.graph.node if "svd" in n.name.lower())
    same_columns(outs, expected, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("text_columns", [[-1], [np.int64(3)]], ids=["from-the-end", "numpy-integer"])
def test_text_column_positions_index_like_the_host(text_columns, table, chain, same_columns):
    # the transform indexes its columns with these positions as Python does
    t = TextTransformer({"tf_idf": {"output_dim": 4}}, column_headers_list=list(HEADERS), text_columns=text_columns)
    X = table.copy()
    t.fit(X)
    _, outs = convert_and_run(t, X, chain)
    expected = t.transform(X.copy())
    same_columns(outs, expected, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("drop", [False, True], ids=["text-kept", "text-to-drop"])
def test_inactive_transformer_is_a_pass_through(drop, table, chain, same_columns):
    # inactive, the transform returns its input whole, whatever fit chose to drop
    t = TextTransformer({"tf_idf": {}}, column_headers_list=list(HEADERS), activate_flag=False, drop_columns=drop)
    X = table.copy()
    t.fit(X)
    model, outs = convert_and_run(t, X, chain)
    assert {n.op_type for n in model.graph.node} == {"Identity"}
    assert [o.name for o in model.graph.output] == [plovet.PREFIX + h for h in HEADERS]
    same_columns(outs, t.transform(X), rtol=1e-5, atol=1e-6)


def test_a_refit_after_a_transform_converts_the_new_fit(table, chain, same_columns):
    # the header list still holds the first fit's features: the graph follows the second fit
    t = TextTransformer({"tf_idf": {"output_dim": 5}}, column_headers_list=list(HEADERS), drop_columns=True)
    t.fit_transform(table.copy())
    X = table.copy()
    X[:, 3] = X[::-1, 1]
    t.text_columns = [3]
    t.fit(X)
    model, outs = convert_and_run(t, X, chain)
    fresh = TextTransformer({"tf_idf": {"output_dim": 5}}, column_headers_list=list(HEADERS), drop_columns=True,
                            text_columns=[3])
    expected = fresh.fit_transform(X.copy())
    assert [o.name for o in model.graph.output] == output_names(fresh)
    same_columns(outs, expected, rtol=1e-5, atol=1e-6)


def test_the_last_step_of_a_pipeline_converts_after_the_pipelines_fit(whole_table, chain, same_columns, precision):
    """Pipeline.fit calls only fit on its last step."""
    from sklearn.pipeline import Pipeline

    from fenrix_libs.onnx_converters.transformers.exportable import fridlo
    from fenrix_libs.transformers.exportable import NumpyColumnSelector

    dtype, tensor = precision
    pipe = Pipeline([("pick", NumpyColumnSelector([2, 1])),
                     ("text", TextTransformer({"tf_idf": {"output_dim": 3}}, drop_columns=True))])
    pipe.fit(whole_table.copy())
    model = chain.convert(pipe, [("product", tensor([None, 1])), ("review", StringTensorType([None, 1])),
                                 ("score", tensor([None, 1]))])
    outs = chain.session(model).run(None, {"product": whole_table[:, [0]].astype(dtype), "review": whole_table[:, [1]],
                                           "score": whole_table[:, [2]].astype(dtype)})
    # the steps one by one: scikit-learn's Pipeline.transform finds no fitted attribute on the text transformer
    expected = pipe[-1].transform(pipe[0].transform(whole_table.copy()))
    assert expected.shape[1] == 1 + 3 and len(outs) == 4
    assert model.graph.output[0].name == plovet.PREFIX + fridlo.PREFIX + "score"
    same_columns(outs, expected, rtol=1e-5, atol=1e-6)


def test_column_of_numbers_is_cast_to_one_float_column(table, chain, same_columns):
    X = table.copy()
    X[:, 3] = [f"{v:.3f}" for v in np.linspace(0, 1, len(X))]
    t = TextTransformer({"tf_idf": {"output_dim": 4}}, column_headers_list=list(HEADERS), text_columns=[1, 3],
                        drop_columns=True)
    t.fit(X)
    assert t.transformer_objs[0].tfidf_models[1] is None
    _, outs = convert_and_run(t, X, chain)
    expected = t.transform(X.copy())
    same_columns(outs, expected, rtol=1e-5, atol=1e-6)


def test_nan_and_infinities_in_tfidf_output_are_bounded(table, chain):
    # idf weights of +inf, -inf and NaN reach the cleaning nodes as they are
    t = TextTransformer({"tf_idf": {"output_dim": 4}}, column_headers_list=list(HEADERS), text_columns=[1])
    t.fit(table.copy())
    model = chain.convert(t, [(h, TYPES[i]) for i, h in enumerate(HEADERS)])
    names = [n.op_type for n in model.graph.node]
    assert names.count("IsNaN") == 1 and names.count("Equal") == 2 and names.count("Where") == 3
    inits = {i.name: i for i in model.graph.initializer}
    values = sorted(v for i in inits.values() if i.data_type == 1 and list(i.dims) == [1] for v in i.float_data)
    assert values[0] == -np.inf and values[-1] == np.inf
    assert np.float32(3.4028234663852886e38) in values and np.float32(-3.4028234663852886e38) in values


def test_parser_declares_one_output_per_header_without_converting(table):
    from skl2onnx.common._topology import Scope, Variable
    from fenrix_libs.onnx_converters.transformers.plovet import plovet_parser, plovet_shape_calculator

    t = TextTransformer({"tf_idf": {"output_dim": 3}}, column_headers_list=list(HEADERS), text_columns=[1],
                        drop_columns=True)
    t.fit(table.copy())
    scope = Scope("s", target_opset=17)
    inputs = [Variable(h, h, scope=scope, type=TYPES[i]) for i, h in enumerate(HEADERS)]
    outs = plovet_parser(scope, t, inputs)
    assert [o.raw_name for o in outs] == ["PLOVET_a", "PLOVET_b", "PLOVET_u", "NewTextFeature_0_word2vec(t)_0",
                                          "NewTextFeature_1_word2vec(t)_1", "NewTextFeature_2_word2vec(t)_2"]
    op = next(iter(scope.operators.values()))
    outs.append(None)
    assert len(op.outputs) == 6  # the returned list is a copy
    plovet_shape_calculator(op)
    assert [type(o.type).__name__ for o in op.outputs] == ["DoubleTensorType", "DoubleTensorType",
                                                           "StringTensorType"] + ["FloatTensorType"] * 3


@pytest.mark.parametrize("drop", [False, True])
def test_column_left_out_for_want_of_vocabulary_passes_through(drop, table, chain, same_columns):
    # a detected Russian column empties in the ASCII cleaning: the fit leaves it out of its text columns
    X = table.copy()
    rng = np.random.default_rng(3)
    words = ["отель", "был", "очень", "чистым", "тихим", "шумным", "персонал", "завтрак", "вкусный", "дорогой"]
    X[:, 3] = [" ".join(rng.choice(words, 6)) for _ in range(len(X))]
    t = TextTransformer({"tf_idf": {"output_dim": 4}}, column_headers_list=list(HEADERS), drop_columns=drop)
    t.fit(X)
    assert list(t.text_columns) == [1]
    model, outs = convert_and_run(t, X, chain)
    expected = t.transform(X.copy())
    assert [o.name for o in model.graph.output] == output_names(t)
    assert outs[t.column_headers_list.index("u")][:, 0].tolist() == X[:, 3].tolist()
    same_columns(outs, expected, rtol=1e-5, atol=1e-6)


# ---------------------------------------------------------------- raw serving text

def accented(sentence, k):
    """A sentence as a user may type it: accents, an em dash, a non-breaking space."""
    words = sentence.split()
    words[k % len(words)] = words[k % len(words)].replace("e", "é").replace("a", "à")
    return "\u00a0".join(words[:2]) + " — " + " ".join(words[2:]) + (" naïve" if k % 2 else "")


def raw_texts(table, rows):
    """Raw texts for column t: accented sentences, a row of no vocabulary word, an empty
    text, "nan", and a row written in another script."""
    X = table.copy()
    X[:, 1] = [accented(s, k) for k, s in enumerate(table[:, 1])]
    X[1, 1], X[2, 1], X[3, 1], X[4, 1] = "zzz qqq", "", "nan", "日本語 のテキスト"
    return X[rows]


@pytest.mark.parametrize("options, text_columns", [
    pytest.param({"tf_idf": {"output_dim": 5}}, [1, 3], id="svd"),
    pytest.param({"tf_idf": {"output_dim": 5000}}, [1], id="no-svd"),
])
@pytest.mark.parametrize("rows", [slice(None), slice(1, 2), slice(4, 5), slice(0, 1)],
                         ids=["all-rows", "one-row-no-vocabulary", "one-row-other-script", "one-row"])
def test_raw_serving_text_gives_the_transforms_features(options, text_columns, rows, table, chain, same_columns):
    t = TextTransformer(options, column_headers_list=list(HEADERS), text_columns=text_columns)
    t.fit(table.copy())
    X = raw_texts(table, rows)
    _, outs = convert_and_run(t, X, chain)
    expected = t.transform(X.copy())  # also the cleaned text of the kept text columns
    same_columns(outs, expected, rtol=1e-5, atol=1e-6)


def raw_inputs_reaching(model, name, through=()):
    """The graph inputs from which `name` is computed along paths that avoid nodes of the `through` types."""
    producer = {o: n for n in model.graph.node for o in n.output}
    inputs = {i.name for i in model.graph.input}
    found, todo, seen = set(), [name], set()
    while todo:
        v = todo.pop()
        if v in seen:
            continue
        seen.add(v)
        if v in inputs:
            found.add(v)
        elif v in producer and producer[v].op_type not in through:
            todo.extend(producer[v].input)
    return found


def test_each_text_column_is_cleaned_once_before_its_tfidf(table, chain):
    t = TextTransformer({"tf_idf": {"output_dim": 3}, "word2vec": {"output_dim": 2}},
                        column_headers_list=list(HEADERS), drop_columns=True)
    t.fit(table.copy())
    model = chain.convert(t, [(h, TYPES[i]) for i, h in enumerate(HEADERS)])
    cleans = [n for n in model.graph.node if n.op_type == "CleanText"]
    assert sorted(n.input[0] for n in cleans) == ["t", "u"] and {n.domain for n in cleans} == {"ai.onnx.contrib"}
    # both sub-transformers vectorize cleaned texts only
    vectorizers = [n for n in model.graph.node if n.op_type == "TfIdfVectorizer"]
    assert len(vectorizers) == 4
    for v in vectorizers:
        assert raw_inputs_reaching(model, v.output[0]) in ({"t"}, {"u"})
        assert raw_inputs_reaching(model, v.output[0], through=("CleanText",)) == set()


@pytest.mark.parametrize("output_dim, producer", [(4, "MatMul"), (5000, "Normalizer")],
                         ids=["after-the-svd", "on-the-tfidf-without-svd"])
def test_nan_cleaning_goes_on_the_fewest_columns(output_dim, producer, table, chain):
    t = TextTransformer({"tf_idf": {"output_dim": output_dim}}, column_headers_list=list(HEADERS), text_columns=[1])
    t.fit(table.copy())
    model = chain.convert(t, [(h, TYPES[i]) for i, h in enumerate(HEADERS)])
    made_by = {o: n.op_type for n in model.graph.node for o in n.output}
    (is_nan,) = [n for n in model.graph.node if n.op_type == "IsNaN"]
    assert made_by[is_nan.input[0]] == producer
    split = next(n for n in model.graph.node if n.op_type == "Split")
    assert made_by[split.input[0]] == "Where"


# ---------------------------------------------------------------- a batch of no rows

@pytest.mark.parametrize("output_dim, numbers, python_rows", [
    pytest.param(5000, False, True, id="narrow-vocabulary"),
    pytest.param(4, False, False, id="svd"),
    pytest.param(5000, True, True, id="column-of-numbers"),
])
def test_a_batch_of_no_rows(output_dim, numbers, python_rows, table, chain):
    """The graph refuses a batch of no rows in onnxruntime's StringNormalizer wherever a
    text column has a vocabulary, also where the transform gives no rows (a vocabulary
    no wider than output_dim); the transform refuses one only in the SVD."""
    X = table.copy()
    if numbers:
        X[:, 1] = [f"{v:.3f}" for v in np.linspace(0, 1, len(X))]
    t = TextTransformer({"tf_idf": {"output_dim": output_dim}}, column_headers_list=list(HEADERS), text_columns=[1])
    t.fit(X)
    t.transform(X.copy())
    sess = chain.session(chain.convert(t, list(zip(HEADERS, TYPES))))
    feed = {h: X[:0, [i]].astype(np.float64) if i in (0, 2) else X[:0, [i]] for i, h in enumerate(HEADERS)}
    if python_rows:
        assert t.transform(X[:0].copy()).shape[0] == 0
    else:
        with pytest.raises(ValueError, match="0 sample"):
            t.transform(X[:0].copy())
    if numbers:
        assert [o.shape[0] for o in sess.run(None, feed)] == [0] * len(t.column_headers_list)
    else:
        with pytest.raises(Exception, match="StringNormalizer"):
            sess.run(None, feed)
