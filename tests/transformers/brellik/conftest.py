"""Shared data of the text transformer tests: varied English sentences made here."""
import warnings

import numpy as np
import pytest

SUBJECTS = ["The waiter", "Our guide", "My sister", "The old hotel", "This phone", "The delivery driver",
            "The new café", "A neighbour", "The support team", "The museum shop", "Their kitchen",
            "The night train"]
VERBS = ["was", "seemed", "felt", "looked", "turned out", "remained", "became", "stayed"]
ADJECTIVES = ["friendly", "slow", "wonderful", "noisy", "cheap", "expensive", "clean", "crowded",
              "helpful", "rude", "quiet", "late", "reliable", "broken", "spacious", "naïve"]
TAILS = ["during the holidays", "after a long wait", "for the whole week", "on a rainy Monday",
         "despite the bad weather", "at the end of the day", "when we arrived", "every single time",
         "before the storm", "in the old town", "near the station", "with great coffee"]


def sentences(n, seed=0, missing=0.0):
    """n short reviews of 6 to 14 words, some with accents or dashes, some missing."""
    rng = np.random.default_rng(seed)
    out = np.empty(n, dtype=object)
    for i in range(n):
        if rng.random() < missing:
            out[i] = np.nan if i % 2 else None
            continue
        words = [rng.choice(SUBJECTS), rng.choice(VERBS), rng.choice(ADJECTIVES)]
        if rng.random() < 0.7:
            words += ["and", rng.choice(ADJECTIVES)]
        words.append(rng.choice(TAILS))
        text = " ".join(str(w) for w in words)
        if rng.random() < 0.2:
            text += " — réservé à l’avance"
        out[i] = text
    return out


@pytest.fixture
def reviews():
    """300 rows: an id, a review, a numeric score and a second review column."""
    X = np.empty((300, 4), dtype=object)
    X[:, 0] = np.arange(300)
    X[:, 1] = sentences(300, seed=1, missing=0.03)
    X[:, 2] = np.random.default_rng(2).normal(size=300)
    X[:, 3] = sentences(300, seed=3)
    return X


@pytest.fixture(autouse=True)
def quiet_date_guessing():
    # pandas warns when it cannot guess a date format for text that is no date
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "Could not infer format", UserWarning)
        yield
