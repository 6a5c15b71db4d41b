"""A detected text column that leaves no vocabulary (emptied by the ASCII cleaning,
or with no term in enough rows) is left out of that fit's text columns with one
warning naming it; the fit goes on with the other columns."""
import logging

import numpy as np
import pytest

from fenrix_libs.transformers.brellik import TextTransformer, TfIdfTransformer

from .conftest import sentences

HEADERS = ["id", "review", "score", "other"]


def russian(n, seed=0):
    """Short Russian reviews: detected as sentences, nothing left once characters outside ASCII go."""
    rng = np.random.default_rng(seed)
    subjects = ["Официант", "Наш гид", "Моя сестра", "Старая гостиница", "Этот телефон", "Курьер", "Новое кафе",
                "Сосед", "Служба поддержки", "Музей"]
    verbs = ["был", "казался", "оказался", "остался", "стал"]
    adjectives = ["дружелюбным", "медленным", "чудесным", "шумным", "дешёвым", "дорогим", "чистым", "тихим",
                  "грубым", "надёжным"]
    tails = ["в праздники", "после долгого ожидания", "всю неделю", "в дождливый понедельник",
             "несмотря на погоду", "в конце дня", "когда мы приехали", "каждый раз"]
    return np.array([" ".join([rng.choice(subjects), rng.choice(verbs), rng.choice(adjectives), rng.choice(tails)])
                     for _ in range(n)], dtype=object)


def senators(n, seed=0):
    """Names with party and state, as in a roll-call table: every term in fewer than three rows."""
    rng = np.random.default_rng(seed)
    letters = np.array(list("abcdefghijklmnopqrstuvwxyz"))
    states = [f"{a}{b}".upper() for a in letters for b in letters][:n // 2 + 1]

    def word():
        return "".join(rng.choice(letters, 7)).capitalize()

    return np.array([f"{word()} {word()} ({'RD'[i % 2]} {states[i // 2]})" for i in range(n)], dtype=object)


def table(bad):
    """An id, an English review, a score and a column that gives no vocabulary."""
    n = 200
    X = np.empty((n, 4), dtype=object)
    X[:, 0] = np.arange(n)
    X[:, 1] = sentences(n, seed=1)
    X[:, 2] = np.random.default_rng(2).normal(size=n)
    X[:, 3] = bad(n)
    return X


BAD = {"cyrillic": russian, "pruned names": senators}


@pytest.mark.parametrize("drop_columns", [False, True])
@pytest.mark.parametrize("bad", BAD)
def test_the_column_is_left_out_and_the_fit_goes_on(bad, drop_columns, fx_caplog):
    X = table(BAD[bad])
    before = X[:, 3].copy()
    t = TextTransformer({"tf_idf": {"output_dim": 5}}, column_headers_list=list(HEADERS), drop_columns=drop_columns)
    out = t.fit_transform(X)
    left_out = [r for r in fx_caplog.records if r.getMessage().startswith("TextTransformer")]
    assert len(left_out) == 1 and left_out[0].levelno == logging.WARNING
    assert "column 3 ('other')" in left_out[0].getMessage()
    assert list(t.text_columns) == [1] and len(t.transformer_objs) == 1
    assert list(t.transformer_objs[0].text_columns) == [1]
    # the same output and headers as a transformer given the English column alone
    Y = table(BAD[bad])
    alone = TextTransformer({"tf_idf": {"output_dim": 5}}, column_headers_list=list(HEADERS),
                            drop_columns=drop_columns, text_columns=[1])
    np.testing.assert_array_equal(out, alone.fit_transform(Y))
    assert t.column_headers_list == alone.column_headers_list
    # the left-out column is an ordinary column: its cells untouched, never dropped
    assert X[:, 3].tolist() == before.tolist()
    assert "other" in t.column_headers_list
    if drop_columns:
        assert list(t.columns_to_be_deleted) == [1]


def test_no_text_column_left_passes_through(fx_caplog):
    X = table(russian)[:, [0, 3]]
    t = TextTransformer({"tf_idf": {}}, column_headers_list=["id", "other"], drop_columns=True).fit(X)
    assert len(t.text_columns) == 0 and t.transformer_objs == []
    assert t.columns_to_be_deleted == []
    assert t.transform(X) is X and t.is_first is True
    assert X[0, 1] == table(russian)[0, 3]


def test_columns_the_caller_names_still_raise():
    X = table(russian)
    with pytest.raises(ValueError, match="empty vocabulary"):
        TextTransformer({"tf_idf": {}}, text_columns=[1, 3]).fit(X)


@pytest.mark.parametrize("bad, message", [(russian, "empty vocabulary"), (senators, "occured while fitting tf-idf")])
def test_tfidf_transformer_alone_still_raises(bad, message):
    X = table(bad)
    X[:, 3] = [t.encode("ascii", "ignore").decode() for t in X[:, 3]]  # cleaned, as the text transformer would
    with pytest.raises(ValueError, match=message):
        TfIdfTransformer(text_columns=[3]).fit(X)
