// fenrix_libs.morvane.transforms.karvel -- the transform catalogue: TransformBase
//
// The catalogue turns a transform name into a configured, unfitted transform.
// Its entries are fixed; the transform classes, numpy, the predicates module FC,
// TExtras and the scikit-learn classes are read from the module at call time, so
// a caller that rebinds one of them is seen by the next call.
#include "karvel.hpp"

#include <vector>

namespace {

constexpr const char *kExtraTransformsModule = "fenrix_libs.morvane.transforms.velquist";
// imported by every catalogue call, whatever the name
constexpr const char *kExtraTransforms[] = {"NXOR",         "ClusterDBSCAN", "Frequency",
                                            "GroupByMax",   "GroupByMean",   "GroupByMedian",
                                            "GroupByMin",   "GroupByStd",    "IsolationForestAnomaly"};

// ---------------------------------------------------------------- name tables

const std::vector<const char *> kAllNames = {
    "sqrt", "log", "round", "square", "cbrt", "sin", "cos", "tan", "abs", "sigmoid", "freq",
    "product", "max", "diff", "sum", "divide", "stdscaler", "minmaxscaler", "pca", "groupbymean",
    "groupbystd", "groupbymin", "groupbymax", "groupbymedian", "nxor", "cube", "nystroem",
    "featureagglomeration", "binning", "clusterdbscan", "isoforestanomaly"};
const std::vector<const char *> kUnaryNames = {"sqrt", "log", "round", "square", "cbrt", "tanh",
                                               "sin", "cos", "tan", "abs", "sigmoid", "freq"};
const std::vector<const char *> kBinaryNames = {"product", "min", "max", "diff", "sum", "divide",
                                                "groupbystd", "groupbymean", "groupbymin",
                                                "groupbymax", "groupbymedian"};
const std::vector<const char *> kCommutativeNames = {"product", "min", "max", "sum"};

py::list to_list(const std::vector<const char *> &names) {
    py::list out;
    for (const char *n : names) out.append(py::str(n));
    return out;
}

py::list all_names() { return to_list(kAllNames); }
py::list unary_names() { return to_list(kUnaryNames); }
py::list binary_names() { return to_list(kBinaryNames); }
py::list commutative_names() { return to_list(kCommutativeNames); }

// The distinct values of list_names that equal a name of GetAllTransformNames(),
// in order of first appearance.
py::list validated_transform_names(py::object list_names) {
    py::set seen;
    py::list distinct;
    for (py::handle v : list_names) {
        if (seen.contains(v)) continue;
        seen.add(v);
        distinct.append(v);
    }
    py::object known = fx::module_attr("TransformBase").attr("GetAllTransformNames")();
    py::list out;
    for (py::handle v : distinct) {
        if (fx::contains(known, v)) out.append(v);
    }
    return out;
}

// ---------------------------------------------------------------- catalogue entries

enum class Source {
    Numpy,         // a numpy function
    TExtras,       // a function of the TExtras module
    Extra,         // an extra-transform class of velquist
    Class,         // a scikit-learn class bound in this module
    NewEstimator,  // a new scikit-learn instance, built on every call
};

// One input argument: its datatype category and its feature constraints (names
// of predicates of FC, in the order they are tested).
struct Arg {
    const char *dtype;
    std::vector<const char *> constraints;
};

struct Entry {
    const char *name;
    const char *cls;  // the transform class of this module
    Source source;
    const char *what;  // attribute of the source
    std::vector<Arg> args;
};

const Arg kNumeric{"numeric", {"is_not_categorical"}};
const Arg kFloat{"float", {"is_not_categorical"}};
const Arg kGroupKey{"int", {"is_lt80pc_unique_int"}};

// In the order in which names are matched.
const std::vector<Entry> &entries() {
    static const std::vector<Entry> table = {
        {"sqrt", "UX1", Source::Numpy, "sqrt", {{"numeric", {"is_non_negative", "is_not_categorical"}}}},
        {"log", "UX1", Source::Numpy, "log", {{"numeric", {"is_positive", "is_not_categorical"}}}},
        {"exp", "UX1", Source::Numpy, "exp", {kNumeric}},
        {"round", "UX1", Source::Numpy, "rint", {kNumeric}},
        {"square", "UX1", Source::Numpy, "square", {kNumeric}},
        {"cube", "UX1", Source::TExtras, "cube", {kNumeric}},
        {"cbrt", "UX1", Source::Numpy, "cbrt", {kNumeric}},
        {"tanh", "UX1", Source::Numpy, "tanh", {kFloat}},
        {"sin", "UX1", Source::Numpy, "sin", {kFloat}},
        {"cos", "UX1", Source::Numpy, "cos", {kFloat}},
        {"tan", "UX1", Source::Numpy, "tan", {kFloat}},
        {"abs", "UX1", Source::Numpy, "absolute", {kNumeric}},
        {"sigmoid", "UX1", Source::TExtras, "sigmoid", {kNumeric}},
        {"freq", "UY1", Source::Extra, "Frequency", {kGroupKey}},
        {"product", "UX2", Source::Numpy, "multiply", {kNumeric, kNumeric}},
        {"sum", "UX2", Source::Numpy, "add", {kNumeric, kNumeric}},
        {"diff", "UX2", Source::Numpy, "subtract", {kNumeric, kNumeric}},
        {"min", "UX2", Source::Numpy, "fmin", {kNumeric, kNumeric}},
        {"max", "UX2", Source::Numpy, "fmax", {kNumeric, kNumeric}},
        {"divide", "UX2", Source::Numpy, "true_divide", {kNumeric, kNumeric}},
        {"onehot", "UY1", Source::Class, "OneHotEncoder", {{"int", {"is_categorical", "is_positive"}}}},
        {"stdscaler", "UY1", Source::Class, "StandardScaler", {kNumeric}},
        {"minmaxscaler", "UY1", Source::Class, "MinMaxScaler", {kNumeric}},
        {"pca", "UXM", Source::NewEstimator, "PCA", {}},
        {"ica", "UXM", Source::NewEstimator, "FastICA", {}},
        {"nystroem", "UXM", Source::NewEstimator, "Nystroem", {}},
        {"featureagglomeration", "UXM", Source::NewEstimator, "FeatureAgglomeration", {}},
        {"groupbymean", "NGor", Source::Extra, "GroupByMean", {kGroupKey, kNumeric}},
        {"groupbystd", "NGor", Source::Extra, "GroupByStd", {kGroupKey, kNumeric}},
        {"groupbymin", "NGor", Source::Extra, "GroupByMin", {kGroupKey, kNumeric}},
        {"groupbymax", "NGor", Source::Extra, "GroupByMax", {kGroupKey, kNumeric}},
        {"groupbymedian", "NGor", Source::Extra, "GroupByMedian", {kGroupKey, kNumeric}},
        {"nxor", "NGor", Source::Extra, "NXOR", {kNumeric, kNumeric}},
        {"binning", "NGor", Source::NewEstimator, "KBinsDiscretizer", {kNumeric}},
        {"clusterdbscan", "UXM", Source::Extra, "ClusterDBSCAN", {}},
        {"isoforestanomaly", "UXM", Source::Extra, "IsolationForestAnomaly", {}},
    };
    return table;
}

// `from velquist import NXOR, ...`: the host's import, with its ImportError for
// a name the module lacks.
py::dict import_extra_transforms() {
    py::module_ mod = py::module_::import(kExtraTransformsModule);
    py::dict out;
    for (const char *name : kExtraTransforms) {
        PyObject *cls = PyObject_GetAttrString(mod.ptr(), name);
        if (!cls) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            py::object file = py::getattr(mod, "__file__", py::none());
            // a file path may hold any code point (os.fsdecode): the message stays a host text
            py::object where = file.is_none() ? py::object(py::str("unknown location")) : file;
            fx::raise_with(PyExc_ImportError, fx::cat("cannot import name '", name, "' from '",
                                                      kExtraTransformsModule, "' (", where, ")"));
        }
        out[name] = py::reinterpret_steal<py::object>(cls);
    }
    return out;
}

// A new estimator with the settings its entry gives.
py::object new_estimator(const char *cls_name) {
    py::object cls = fx::module_attr(cls_name);
    std::string name(cls_name);
    if (name == "Nystroem") return cls(py::arg("n_components") = 10);
    if (name == "KBinsDiscretizer")
        return cls(py::arg("n_bins") = 10, py::arg("encode") = "ordinal", py::arg("strategy") = "uniform");
    return cls();
}

py::object applied_object(const Entry &e, const py::dict &extras) {
    switch (e.source) {
    case Source::Numpy: return fx::module_attr("np").attr(e.what);
    case Source::TExtras: return fx::module_attr("TExtras").attr(e.what);
    case Source::Extra: return extras[e.what];
    case Source::Class: return fx::module_attr(e.what);
    case Source::NewEstimator: return new_estimator(e.what);
    }
    return py::none();
}

py::list datatypes_of(const Arg &a) { return fx::list_of({py::str(a.dtype)}); }
py::list constraints_of(const Arg &a) {
    py::object FC = fx::module_attr("FC");
    py::list out;
    for (const char *pred : a.constraints) out.append(FC.attr(pred));
    return out;
}

py::object build(const Entry &e, const py::dict &extras, py::object tgraph, py::object apply_all) {
    py::object cls = fx::module_attr(e.cls);
    py::object fun = applied_object(e, extras);
    py::str name(e.name);
    std::string kind(e.cls);
    if (kind == "UXM") return cls(fun, name, py::arg("tgraph") = tgraph, py::arg("apply_all") = apply_all);
    if (kind == "NGor") {
        py::list dtypes, constraints;
        for (const Arg &a : e.args) {
            dtypes.append(datatypes_of(a));
            constraints.append(constraints_of(a));
        }
        return cls(fun, name, py::int_(e.args.size()), dtypes, constraints, py::arg("tgraph") = tgraph,
                   py::arg("apply_all") = apply_all);
    }
    // UX1, UY1: one argument; UX2: two, each as its datatypes then its constraints
    py::list positional;
    positional.append(fun);
    positional.append(name);
    for (const Arg &a : e.args) {
        positional.append(datatypes_of(a));
        positional.append(constraints_of(a));
    }
    return cls(*positional, py::arg("tgraph") = tgraph, py::arg("apply_all") = apply_all);
}

py::object get_transform_obj(py::object trName, py::object tgraph, py::object apply_all) {
    py::dict extras = import_extra_transforms();
    for (const Entry &e : entries()) {
        // trName == name, exactly as the host compares: no trimming, no case folding
        if (fx::compare(trName, py::str(e.name), Py_EQ)) return build(e, extras, tgraph, apply_all);
    }
    return py::none();
}

}  // namespace

constexpr const char *kTransformBaseDoc = R"doc(The transform catalogue: name tables and ``GetTransformObj``.

``GetTransformObj(trName, tgraph=None, apply_all=True)`` returns a new, unfitted
transform configured for the name, or None for a name it does not know.
)doc";

void register_catalogue(py::module_ &m) {
    // covered by tests/morvane/transforms/karvel/test_catalogue.py
    fx::ClassBuilder(m, "TransformBase", py::tuple(), kTransformBaseDoc)
        .def_static("ValidatedTransformNames", &validated_transform_names, py::arg("list_names"))
        .def_static("GetAllTransformNames", &all_names)
        .def_static("GetAllUnaryTransformNames", &unary_names)
        .def_static("GetAllBinaryTransformNames", &binary_names)
        .def_static("GetCommutativeTransformNames", &commutative_names)
        .def_static("GetTransformObj", &get_transform_obj, py::arg("trName"), py::arg("tgraph") = py::none(),
                    py::arg("apply_all") = true)
        .finish();
}
