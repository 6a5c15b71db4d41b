"""Conformance cases of the impl classes of the operator wrappers (fenrix_libs.pelko)."""
import numpy as np
from sklearn.preprocessing import StandardScaler

from .cases import case

X = np.array([[1.0, 4.0, 9.0], [2.0, 3.0, 8.0], [3.0, 2.0, 7.0], [4.0, 1.0, 6.5]])
Y = np.array([0.0, 1.0, 0.0, 1.0])
COLUMNS = dict(col_names=["a", "b", "c"], col_dtypes=["float64"] * 3)


def impl(module, op, **hyperparams):
    import importlib
    return getattr(importlib.import_module(f"fenrix_libs.pelko.{module}"), f"_{op}Impl")(**hyperparams)


@case("fenrix_libs.pelko.ux2._UX2Impl", probe=lambda t: t.transform(X))
def ux2_case():
    return impl("ux2", "UX2", fun=np.add, name="sum", datatypes1=["numeric"], feat_constraints1=None,
                datatypes2=["numeric"], feat_constraints2=None, **COLUMNS).fit(X, Y)


@case("fenrix_libs.pelko.uy1._UY1Impl", probe=lambda t: t.transform(X))
def uy1_case():
    return impl("uy1", "UY1", tans_class=StandardScaler, name="sc", datatypes=["numeric"],
                feat_constraints=None, **COLUMNS).fit(X, Y)


@case("fenrix_libs.pelko.ngor._NGorImpl", probe=lambda t: t.transform(X))
def ngor_case():
    return impl("ngor", "NGor", fun=np.subtract, name="diff", arg_count=2, datatypes_list=[["numeric"]] * 2,
                feat_constraints_list=[[], []], **COLUMNS).fit(X, Y)


@case("fenrix_libs.pelko.lembo._TNoOpImpl", probe=lambda t: t.transform(X))
def lembo_case():
    return impl("lembo", "TNoOp", fun=None, name="noop", datatypes=None, feat_constraints=None,
                tgraph=None).fit(X, Y)


def with_metadata(t):
    t.set_meta_data({"column_names": ["a", "b", "c"], "column_dtypes": ["float64"] * 3})
    return t.fit(X, Y)


@case("fenrix_libs.pelko.qv1._QV1Impl", probe=lambda t: (t.transform(X), t.get_transform_meta_output()))
def qv1_case():
    return with_metadata(impl("qv1", "QV1", cols_ids_must_keep=[0], additional_col_count_to_keep=1,
                              ptype="classification"))


@case("fenrix_libs.pelko.qv2._QV2Impl", probe=lambda t: (t.transform(X), t.get_transform_meta_output()))
def qv2_case():
    from sklearn.ensemble import RandomForestClassifier
    return with_metadata(impl("qv2", "QV2", cols_ids_must_keep=[0], additional_col_count_to_keep=1,
                              ptype="classification", eval_algo=RandomForestClassifier))


@case("fenrix_libs.pelko.sorvil._NumImputerImpl", probe=lambda t: t.transform(np.array([[np.nan, 1.0]])))
def sorvil_case():
    return impl("sorvil", "NumImputer", strategy="median").fit(X[:, :2])


@case("fenrix_libs.pelko.rimbek._FloatStr2FloatImpl",
      probe=lambda t: t.transform(np.array([["1.5", "?"]], dtype=object)).tolist())
def rimbek_case():
    return impl("rimbek", "FloatStr2Float", dtypes_list=["float_str", "float_str"]).fit(
        np.array([["1.5", "?"]], dtype=object))


@case("fenrix_libs.pelko.stavro._stavroImpl", probe=lambda t: np.asarray(t.transform(X > 2)))
def stavro_case():
    return impl("stavro", "stavro", activate_flag=True).fit(X > 2)


@case("fenrix_libs.pelko.gorvash._OptStandardScalerImpl", probe=lambda t: t.transform(X))
def gorvash_case():
    return impl("gorvash", "OptStandardScaler", use_scaler_flag=True).fit(X)


def texts():
    X = np.empty((40, 2), dtype=object)
    X[:, 0] = np.arange(40)
    X[:, 1] = [f"review {i % 7} was {'good' if i % 3 else 'bad'} and {'slow' if i % 2 else 'quick'}"
               for i in range(40)]
    return X


@case("fenrix_libs.pelko.quorbet._TfIdfTransformerImpl", probe=lambda t: t.transform(texts()).astype(float))
def quorbet_case():
    return impl("quorbet", "TfIdfTransformer", output_dim=2, min_count=1, drop_columns=True).fit(texts())


DATES = np.array([["2020-01-05", 1.0], ["2021-03-07", 2.0], ["2019-12-31", 3.0]], dtype=object)


@case("fenrix_libs.pelko.skelvo._DateTransformerImpl", probe=lambda t: t.transform(DATES).tolist())
def skelvo_case():
    return impl("skelvo", "DateTransformer", options=["Year", "Month"]).fit(DATES)
