"""Stand-in for the outside module fenrix_libs.transformers.small_data_transformer."""


class SmallDataTransformer:
    def fit(self, X, y=None):
        return self

    def transform(self, X):
        refs = list(self.cols_to_be_transformed or [])
        for ref in refs:
            X = self.perform_transformation(X, ref)
        if self.delete_source_columns and refs:
            X = self.perform_delete(X, refs)
        return X

    def fit_transform(self, X, y=None):
        return self.fit(X, y).transform(X)
