"""Stand-in for the outside module fenrix_libs.transformers.column_transformer."""


class ColumnTransformer:
    def __init__(self, cols_to_be_transformed=None, delete_source_columns=False,
                 pass_x_and_col_ref_only=False):
        self.cols_to_be_transformed = cols_to_be_transformed
        self.delete_source_columns = delete_source_columns
        self.pass_x_and_col_ref_only = pass_x_and_col_ref_only
