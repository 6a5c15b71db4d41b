"""SmallDataTextDetector: text columns on seeded samples, word counts and sentence columns."""
import statistics

import numpy as np
import pytest

from fenrix_libs.transformers.brellik import SEED, SmallDataTextDetector


def obj(values):
    return np.array(values, dtype=object)


def two_words(i):
    return f"alpha{i} beta{i}"


# ---------------------------------------------------------------- word counts

@pytest.mark.parametrize("value, words", [
    ("two words", 2),
    ("  two words  ", 2),   # stripped first
    ("two  words", 3),      # two blanks leave an empty piece
    ("two\twords", 1),      # only the blank separates
    ("", 1),
    ("one", 1),
    ("a\u00a0b c", 2),      # a no-break space is no blank
])
def test_word_count_of_one_value(value, words):
    assert SmallDataTextDetector().compute_num_words(obj([value])) == words


def test_compute_num_words_mean_skips_missing_values_and_keeps_the_host_type():
    d = SmallDataTextDetector()
    out = d.compute_num_words(obj(["a b", None, "a b c d", float("nan")]))
    assert out == 3 and type(out) is int
    out = d.compute_num_words(obj(["a b", "a", "a"]))
    assert out == statistics.mean([2, 1, 1]) and type(out) is float


def test_compute_num_words_samples_from_the_seeded_generator():
    column = obj([" ".join(["w"] * (1 + i % 7)) for i in range(25000)])
    rng = np.random.default_rng(SEED)
    d = SmallDataTextDetector()
    for _ in range(2):  # the second call draws on from where the first left the generator
        rows = rng.choice(25000, 10000, replace=False)
        expected = statistics.mean(1 + r % 7 for r in rows.tolist())
        assert d.compute_num_words(column) == expected


def test_compute_num_words_without_values_is_the_statistics_error():
    with pytest.raises(statistics.StatisticsError):
        SmallDataTextDetector().compute_num_words(obj([None, None]))


def test_compute_num_words_numeric_array():
    assert SmallDataTextDetector().compute_num_words(np.array([1.5, np.nan, 2.0])) == 1


# ---------------------------------------------------------------- _is_text

def values(distinct, size=100, make=two_words):
    return obj([make(i % distinct) for i in range(size)])


@pytest.mark.parametrize("column, expected", [
    # numbers and number texts are no text, whatever the other rules say
    (np.arange(100, dtype=float), (False, 0)),
    (obj([str(i) for i in range(100)]), (False, 0)),
    # one missing value: the number test fails, the single-word rule decides
    (obj(list(range(99)) + [None]), (False, 1)),
    # distinct values: fewer than size / 5 is categorical
    (values(19), (False, 2)),
    (values(20), (True, 2)),
    # single words: text only when each value occurs twice on average
    (values(40, make=lambda i: f"w{i}"), (True, 1)),
    (values(60, make=lambda i: f"w{i}"), (False, 1)),
    (values(20, make=lambda i: f"w{i}"), (True, 1)),
    # a mean of 1.9 words still falls under the single-word rule; 2.0 does not
    (obj([two_words(i) if i < 90 else f"w{i}" for i in range(100)]), (False, 1.9)),
    (values(100), (True, 2)),
], ids=["floats", "number-texts", "one-missing", "19-distinct", "20-distinct",
        "single-40", "single-60", "single-20", "1.9-words-unique", "2-words-unique"])
def test_is_text(column, expected):
    d = SmallDataTextDetector()
    is_text, words = d._is_text(column, True)
    assert (is_text, words) == expected
    assert SmallDataTextDetector()._is_text(column) is expected[0]


def test_is_text_judges_a_sample_of_at_most_max_sentences():
    # 2500 distinct texts, each 10 times: categorical over all 25000 rows (2500 < 5000),
    # text over a sample of 10000 rows (about 2490 distinct >= 2000)
    column = obj([two_words(i % 2500) for i in range(25000)])
    assert SmallDataTextDetector()._is_text(column) is True
    assert SmallDataTextDetector()._is_text(column, max_sentences=25000) is False


@pytest.mark.parametrize("words, is_text", [(10**30, True), (2, True), (1.9, False), (np.int64(1), False)],
                         ids=["beyond-any-c-integer", "two", "under-two", "numpy-one"])
def test_is_text_takes_any_mean_word_count(words, is_text):
    """the single-word rule applies where int(mean) == 1, compared as the host
    compares, whatever mean a subclass answers"""

    class Counting(SmallDataTextDetector):
        def compute_num_words(self, column, max_sentences=10000):
            return words

    assert Counting()._is_text(values(100), True) == (is_text, words)


# ---------------------------------------------------------------- _is_sentence

@pytest.mark.parametrize("counts, min_words, expected", [
    ((50, 50, 0), 3, False),  # mean 2.5 rounds to 2
    ((40, 60, 0), 3, True),   # 2.6 rounds to 3
    ((0, 50, 50), 4, True),   # 3.5 rounds to 4
    ((0, 50, 50), 5, False),
])
def test_is_sentence_rounds_the_mean_word_count(counts, min_words, expected):
    n2, n3, n4 = counts
    texts = [f"a{i} b" for i in range(n2)] + [f"a{i} b c" for i in range(n3)] + [f"a{i} b c d" for i in range(n4)]
    assert SmallDataTextDetector()._is_sentence(obj(texts), min_words) is expected


def test_is_sentence_of_a_numeric_column():
    assert SmallDataTextDetector()._is_sentence(np.arange(50.0), 1) is False


# ---------------------------------------------------------------- whole arrays

@pytest.fixture
def table():
    X = np.empty((100, 4), dtype=object)
    X[:, 0] = np.arange(100)
    X[:, 1] = [f"review {i} was fine" for i in range(100)]
    X[:, 2] = ["a", "b"] * 50                     # categorical
    X[:, 3] = [f"word{i % 30}" for i in range(100)]  # repeated single words
    return X


def test_detect_string_type_and_fit(table):
    d = SmallDataTextDetector()
    out = d.detect_string_type(table)
    assert out.tolist() == [1, 3] and out.dtype.kind == "i"
    fitted = SmallDataTextDetector()
    assert fitted.fit(table) is fitted
    np.testing.assert_array_equal(fitted.text_columns, [1, 3])


def test_detectors_built_alike_answer_alike(table):
    a, b = SmallDataTextDetector(), SmallDataTextDetector()
    assert a._is_text(table[:, 1]) == b._is_text(table[:, 1])
    assert a.rng.integers(1000) == b.rng.integers(1000)


def test_detector_has_no_parameters():
    assert SmallDataTextDetector().get_params() == {}
