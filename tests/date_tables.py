"""Date columns as users hold them, shared by the date tests: a few nesting
records shaped like palmerpenguins' (an egg date missing on one row), read
from their text with pandas."""
import io

import pandas as pd

NESTS_CSV = """species,island,date_egg,body_mass_g
Adelie,Torgersen,2007-11-11,3750
Adelie,Torgersen,2007-11-01,3800
Adelie,Dream,,3250
Gentoo,Biscoe,2009-11-27,4500
Chinstrap,Dream,2008-11-24,3700
"""
DATE = "date_egg"
COLUMNS = ["species", "island", DATE, "body_mass_g"]
# the missing egg date
MISSING = 2


def nests(unit="s", tz=None):
    """The records as read with pandas, the egg dates held as datetime64 of
    `unit` (NaT where missing), in the zone `tz` when given (New York's
    summer time ends between the first two rows)."""
    df = pd.read_csv(io.StringIO(NESTS_CSV), parse_dates=[DATE])
    dates = df[DATE].astype(f"datetime64[{unit}]")
    df[DATE] = dates.dt.tz_localize(tz) if tz else dates
    return df


def counts(column):
    """What pandas' index holds for one date column: its 64-bit counts in its
    own unit (UTC instants when zone-aware), the smallest integer at NaT."""
    return pd.DatetimeIndex(column).asi8
