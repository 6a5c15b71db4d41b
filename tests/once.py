"""Fitted objects and data sets made once per test process and handed out as copies."""
import copy
import functools


def once(make):
    """`make`, run once for each distinct (hashable) argument list; each call gets a
    deep copy of that result, so a test that writes into it (a transform records
    the columns it made, a test replaces a fitted attribute) leaves the next test
    the object as it was made."""
    made = {}

    @functools.wraps(make)
    def copied(*args, **kwargs):
        key = (args, tuple(sorted(kwargs.items())))
        if key not in made:
            made[key] = make(*args, **kwargs)
        return copy.deepcopy(made[key])

    return copied
