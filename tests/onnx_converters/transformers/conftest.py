"""Text data of the converter tests of the transformers."""
import numpy as np
import pytest

from tests.onnx_converters.transformer_cases import description_sentences, review_table


@pytest.fixture(scope="session")
def sentences():
    return description_sentences("load_iris", "load_diabetes", "load_wine", "load_breast_cancer", "load_digits",
                                 "load_linnerud")


@pytest.fixture(scope="module")
def whole_table(sentences):
    """A table as a user holds it: a product code, a review, a score; a row per
    iris flower, so that an estimator after it can be fitted on iris' targets."""
    return review_table(sentences, 150)
