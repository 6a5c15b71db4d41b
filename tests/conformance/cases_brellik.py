"""Conformance cases of fenrix_libs.transformers.brellik."""
import numpy as np

from .cases import NO_INSTANCE, case

M = "fenrix_libs.transformers.brellik"

NO_INSTANCE[f"{M}.TextTransformersList"] = "a holder of the two sub-transformer keys, never instantiated"

WORDS = ["red apple pie", "green tea leaves", "blue sky today", "north wind blows", "cold rain falls",
         "warm café morning", "long river bank", "small town road"]


def _table():
    rng = np.random.default_rng(1)
    X = np.empty((60, 3), dtype=object)
    X[:, 0] = np.arange(60)
    X[:, 1] = [" ".join(rng.choice(WORDS, 2)) for _ in range(60)]
    X[:, 2] = rng.normal(size=60)
    return X


def _transform_of(t):
    return t.transform(_table())


@case(f"{M}.SmallDataTextDetector", probe=lambda d: d.text_columns)
def _detector():
    from fenrix_libs.transformers.brellik import SmallDataTextDetector

    return SmallDataTextDetector().fit(_table())


@case(f"{M}.SmallDataTextTransformer")
def _base():
    from fenrix_libs.transformers.brellik import SmallDataTextTransformer

    base = SmallDataTextTransformer("word2vec")
    base.column_headers_list = ["id", "text", "x"]
    base.text_columns = []
    base.drop_columns = False
    base.transform(_table())
    return base


def _unused_tfidf():
    from fenrix_libs.transformers.brellik import TfIdfTransformer

    return TfIdfTransformer(output_dim=4, column_headers_list=["id", "text", "x"], text_columns=[1],
                            text_processing_options={"output_dim": 4})


@case(f"{M}.TfIdfTransformer", probe=_transform_of, unused=_unused_tfidf)
def _tfidf():
    t = _unused_tfidf()
    t.fit(_table())
    t.transform(_table())
    return t


def _unused_text_transformer():
    from fenrix_libs.transformers.brellik import TextTransformer

    return TextTransformer({"tf_idf": {"output_dim": 3}}, column_headers_list=["id", "text", "x"],
                           drop_columns=True, text_columns=[1])


@case(f"{M}.TextTransformer", probe=_transform_of, unused=_unused_text_transformer)
def _text_transformer():
    t = _unused_text_transformer()
    t.fit(_table())
    t.transform(_table())
    return t
