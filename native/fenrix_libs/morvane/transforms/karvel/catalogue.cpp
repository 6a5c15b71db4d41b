// fenrix_libs.morvane.transforms.karvel -- transform catalogue: name tables, GetTransformObj, TNoOp, Tproxy
//
// The catalogue turns a transform name into a configured, unfitted transform.
// Its entries are fixed; the transform classes, numpy, the predicates module FC,
// TExtras and the scikit-learn classes are read from the module at call time, so
// a caller that rebinds one of them is seen by the next call.
#include "catalogue_selection.hpp"

#include <vector>

namespace {

struct Handles {
    py::handle super_type, TNoOp, Tproxy;
} g;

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
        int r = PySequence_Contains(known.ptr(), v.ptr());
        if (r < 0) throw py::error_already_set();
        if (r == 1) out.append(v);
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
            std::string where = file.is_none() ? "unknown location" : fx::str(file);
            fx::raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" +
                                             kExtraTransformsModule + "' (" + where + ")");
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

py::list datatypes_of(const Arg &a) {
    py::list out;
    out.append(py::str(a.dtype));
    return out;
}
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
        int r = PyObject_RichCompareBool(trName.ptr(), py::str(e.name).ptr(), Py_EQ);
        if (r < 0) throw py::error_already_set();
        if (r == 1) return build(e, extras, tgraph, apply_all);
    }
    return py::none();
}

// ---------------------------------------------------------------- TNoOp

py::object uuid_text() { return py::str(fx::module_attr("uuid").attr("uuid4")()); }

void tnoop_init(py::object self, py::object fun, py::object name, py::object datatypes,
                py::object feat_constraints, py::object tgraph) {
    g.super_type(g.TNoOp, self).attr("__init__")();
    self.attr("tgraph") = tgraph;
    self.attr("fun") = py::none();  // the function is never kept: nothing is applied
    self.attr("name") = name.is_none() ? fun.attr("__name__") : name;
    self.attr("datatypes") = datatypes;
    self.attr("feat_constraints") = feat_constraints.is_none() ? py::list() : feat_constraints;
    // the name as given, not the one it defaulted to
    py::object name_text = PyUnicode_Check(name.ptr()) ? name : py::str(name);
    py::object uid = py::str("TNoOp-") + name_text + py::str("_") + uuid_text();
    self.attr("uid") = uid;
    self.attr("long_name") = uid;
}

py::object tnoop_transform(py::object self, py::object df, py::object n_jobs) { return df; }

py::object tnoop_fit(py::object self, py::object X, py::object y) {
    self.attr("colids_") = py::list();
    return self;
}

// ---------------------------------------------------------------- Tproxy

void tproxy_init(py::object self, py::object trobj) {
    g.super_type(g.Tproxy, self).attr("__init__")();
    self.attr("trobj") = trobj;
    self.attr("long_name") = trobj.attr("long_name");
    self.attr("uid") = self.attr("long_name");
    self.attr("name") = trobj.attr("name");
}

py::object tproxy_fit(py::object self, py::object X, py::object y, py::object col_names,
                      py::object col_dtypes) {
    return self;  // the wrapped transform is fitted already
}

py::object tproxy_transform(py::object self, py::object X, py::object n_jobs) {
    py::object trobj = self.attr("trobj");
    py::object out = trobj.attr("transform")(X);
    // copied one by one, after the call: a failure leaves the previous description
    for (const char *attr : {"new_column_names_", "new_column_dtypes_", "new_column_as_json_objects_"})
        self.attr(attr) = trobj.attr(attr);
    return out;
}

}  // namespace

void register_catalogue(py::module_ &m) {
    g.super_type = fx::import_attr("builtins", "super");
    py::tuple morvane = py::make_tuple(fx::module_attr("MorvaneTransformer"));

    // covered by tests/morvane/transforms/karvel/test_catalogue_passthrough.py
    g.Tproxy = fx::leak(fx::ClassBuilder(m, "Tproxy", morvane)
                            .def("__init__", &tproxy_init, py::arg("self"), py::arg("trobj"))
                            .def("fit", &tproxy_fit, py::arg("self"), py::arg("X"), py::arg("y"),
                                 py::arg("col_names"), py::arg("col_dtypes"))
                            .def("transform", &tproxy_transform, py::arg("self"), py::arg("X"),
                                 py::arg("n_jobs") = 1)
                            .finish());
    g.TNoOp = fx::leak(fx::ClassBuilder(m, "TNoOp", morvane)
                           .def("__init__", &tnoop_init, py::arg("self"), py::arg("fun"), py::arg("name"),
                                py::arg("datatypes"), py::arg("feat_constraints"),
                                py::arg("tgraph") = py::none())
                           .def("transform", &tnoop_transform, py::arg("self"), py::arg("df"),
                                py::arg("n_jobs") = 1)
                           .def("fit", &tnoop_fit, py::arg("self"), py::arg("X"), py::arg("y"))
                           .finish());

    // covered by tests/morvane/transforms/karvel/test_catalogue.py
    fx::ClassBuilder(m, "TransformBase")
        .def_static("ValidatedTransformNames", &validated_transform_names, py::arg("list_names"))
        .def_static("GetAllTransformNames", &all_names)
        .def_static("GetAllUnaryTransformNames", &unary_names)
        .def_static("GetAllBinaryTransformNames", &binary_names)
        .def_static("GetCommutativeTransformNames", &commutative_names)
        .def_static("GetTransformObj", &get_transform_obj, py::arg("trName"), py::arg("tgraph") = py::none(),
                    py::arg("apply_all") = true)
        .finish();
}
