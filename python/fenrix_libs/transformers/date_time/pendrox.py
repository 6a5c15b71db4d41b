"""Stand-in for the outside module fenrix_libs.transformers.date_time.pendrox."""
import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator, TransformerMixin

from fenrix_libs.transformers.date_time.carvash import apply_date_aggregations


class ColumnSelector:
    """Keeps the columns at `columns_indices_list`."""

    def __init__(self, columns_indices_list=None):
        self.columns_indices_list = columns_indices_list

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return np.asarray(X)[:, self.columns_indices_list]


def _is_date_column(col):
    values = [v for v in col if isinstance(v, str) and v.strip()]
    if not values or len(values) < sum(v is not None for v in col) // 2:
        return False
    if pd.to_numeric(pd.Series(values), errors="coerce").notna().all():
        return False
    # utc=True: texts with several UTC offsets are dates (pandas 3 refuses them otherwise)
    return pd.to_datetime(pd.Series(values), errors="coerce", format="mixed", utc=True).notna().all()


class DateTransformer(BaseEstimator, TransformerMixin):
    """Appends date-part columns for the date columns of an array."""

    def __init__(self, date_column_indices=None, options=None, delete_source_columns=True,
                 column_headers_list=None, missing_values_reference_list=None, activate_flag=True,
                 float32_processing_flag=True):
        self.date_column_indices = date_column_indices
        self.options = options
        self.delete_source_columns = delete_source_columns
        self.column_headers_list = column_headers_list
        self.missing_values_reference_list = missing_values_reference_list
        self.activate_flag = activate_flag
        self.float32_processing_flag = float32_processing_flag

    def _aggregate(self, X, headers):
        return apply_date_aggregations(
            X=X, date_column_indices=self.date_column_indices, options=self.options,
            delete_source_columns=self.delete_source_columns, column_headers_list=headers,
            float32_processing_flag=self.float32_processing_flag)

    def fit(self, X, y=None):
        X = np.asarray(X, dtype=object)
        if not self.activate_flag:
            return self
        # the converter reads the fitted choice under the constructor's names; a refit on
        # other data detects again instead of keeping the columns of the first fit
        if self.date_column_indices is None or getattr(self, "_detected_indices", False):
            self.date_column_indices = [j for j in range(X.shape[1]) if _is_date_column(X[:, j])]
            self._detected_indices = True
        if self.options is None:
            self.options = ["all"]
        headers = self.column_headers_list or [f"column_{j}" for j in range(X.shape[1])]
        _, new_headers = self._aggregate(None, headers)
        self.fendrel = ColumnSelector(list(range(len(new_headers))))
        self.new_column_headers_list = new_headers
        return self

    def transform(self, X):
        if not self.activate_flag or not self.date_column_indices:
            return X
        X = np.array(X, dtype=object)
        if self.missing_values_reference_list:
            X[np.isin(X, np.asarray(self.missing_values_reference_list, dtype=object))] = None
        data, _ = self._aggregate(X, None)
        return self.fendrel.transform(data)
