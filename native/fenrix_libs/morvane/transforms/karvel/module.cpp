// fenrix_libs.morvane.transforms.karvel -- feature transforms, candidate spaces, catalogue and selection
#include "karvel.hpp"

#include <limits>

namespace {

// Runs from the module's init before any register_ call, so code those steps define finds
// kv::handles() filled. Each numpy attribute is read off the one module object imported here.
// Every object goes through fx::leak into the shared Handles.
void fill_handles() {
    kv::Handles &h = kv::handles();
    py::module_ np = py::module_::import("numpy");
    h.numpy = fx::leak(np);
    h.np_ndarray = fx::leak(np.attr("ndarray"));
    h.np_bool = fx::leak(np.attr("bool_"));
    h.np_concatenate = fx::leak(np.attr("concatenate"));
    h.np_expand_dims = fx::leak(np.attr("expand_dims"));
    h.np_may_share_memory = fx::leak(np.attr("may_share_memory"));
    h.np_isnan = fx::leak(np.attr("isnan"));
    h.np_isinf = fx::leak(np.attr("isinf"));
    h.np_any = fx::leak(np.attr("any"));
    h.np_dot = fx::leak(np.attr("dot"));
    h.np_float64 = fx::leak(np.attr("float64"));
    h.np_geterr = fx::leak(np.attr("geterr"));
    h.np_ufunc = fx::leak(np.attr("ufunc"));
    h.np_multiply = fx::leak(np.attr("multiply"));
    h.np_add = fx::leak(np.attr("add"));
    h.np_subtract = fx::leak(np.attr("subtract"));
    h.np_true_divide = fx::leak(np.attr("true_divide"));
    // pandas, builtins and inspect names come through fx::import_attr, one import per name, rather
    // than off a held module object as numpy's do.
    h.pd_DataFrame = fx::import_attr("pandas", "DataFrame");
    h.pd_concat = fx::import_attr("pandas", "concat");
    h.pd_Categorical = fx::import_attr("pandas", "Categorical");
    h.pd_CategoricalDtype = fx::import_attr("pandas", "CategoricalDtype");
    // the release's first number: "2.2.2", "3.0.0rc1"
    py::object pandas_major = fx::item(py::module_::import("pandas").attr("__version__").attr("split")("."), 0);
    // The major version is the text before the first dot, read as an integer. "2.2.2" gives
    // int("2") < 3, so True; "3.0.0rc1" gives int("3") < 3, so False. A first part that is not a
    // plain integer makes py::int_ raise while the module loads.
    h.pandas_before_3 = fx::compare(py::int_(pandas_major), py::int_(3), Py_LT);
    h.builtins_super = fx::import_attr("builtins", "super");
    h.builtins_sorted = fx::import_attr("builtins", "sorted");
    h.inspect_isclass = fx::import_attr("inspect", "isclass");
    // The transformer base is taken from the sibling yarvik module, so that module has to import
    // cleanly before this one can finish loading.
    h.MorvaneTransformer = fx::import_attr("fenrix_libs.morvane.transforms.yarvik", "MorvaneTransformer");
    // slice(None, None, None), the bare ':' of an index such as a[:, j].
    h.all_rows = fx::leak(py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr)));
    // Negative infinity as a Python float, built once and shared.
    h.neg_inf = fx::leak(py::float_(-std::numeric_limits<double>::infinity()));
    // Interned strings let attribute and dictionary lookups with these names match by identity. A
    // null result means Python already set an error, which is rethrown as a C++ exception.
    auto intern = [](const char *text) {
        PyObject *t = PyUnicode_InternFromString(text);
        if (!t) throw py::error_already_set();
        return fx::leak(py::reinterpret_steal<py::object>(t));
    };
    kv::Handles::Texts &t = h.text;
    t.fun = intern("fun");
    t.tgraph = intern("tgraph");
    t.apply_all = intern("apply_all");
    t.name = intern("name");
    // Attribute names read from and written to transform objects, such as the source column lists
    // and the three lists of new columns.
    t.colids_ = intern("colids_");
    t.colid_pairs_ = intern("colid_pairs_");
    t.col_names_ = intern("col_names_");
    t.col_as_json_objects_ = intern("col_as_json_objects_");
    t.new_column_names_ = intern("new_column_names_");
    t.new_column_dtypes_ = intern("new_column_dtypes_");
    t.new_column_as_json_objects_ = intern("new_column_as_json_objects_");
    t.exec_tr = intern("exec_tr");
    t.multiprocessing = intern("multiprocessing");
    t.nin = intern("nin");
    t.nout = intern("nout");
    t.resolve_dtypes = intern("resolve_dtypes");
    t.get_unique_column_name = intern("get_unique_column_name");
    t.safe_computed_columns = intern("safe_computed_columns");
    t.dunder_name = intern("__name__");
    // These texts come from the kv constants, so they match whatever those constants hold.
    t.function_name = intern(kv::kFunctionName);
    t.parameter = intern(kv::kParameter);
    t.type = intern(kv::kType);
    t.function = intern(kv::kFunction);
    t.feature_name = intern(kv::kFeatureName);
    t.feature = intern(kv::kFeature);
    // call_name wraps the inner argument text in these two texts.
    t.open = intern("(");
    t.close = intern(")");
    t.pair_joint = intern("__");
}

}  // namespace

// fill_handles is called before the registration steps, and attribute ordering and rebinding are
// set after every register_ call has defined its names.
FX_MODULE(karvel, m) {
    fx::init_module(m, true);
    fill_handles();
    register_globals(m);
    register_data_utils(m);
    register_descriptors(m);
    register_dataset(m);
    register_feature_selection(m);
    register_proxies(m);
    register_ux1(m);
    register_ux2(m);
    register_analyser(m);
    register_ngor(m);
    register_uy1(m);
    register_tb2(m);
    register_uxm(m);
    register_catalogue(m);
    register_pool(m);
    // the module's definition order
    fx::order_attributes(m, {
        "copy", "inspect", "logging", "multiprocessing", "operator", "random", "uuid", "ABC",
        "abstractmethod", "np", "pd", "FeatureAgglomeration", "PCA", "FastICA", "SelectKBest",
        "f_classif", "f_regression", "Nystroem", "KBinsDiscretizer", "MinMaxScaler", "OneHotEncoder",
        "StandardScaler", "TExtras", "FC", "MorvaneTransformer", "QVX_raise_exception",
        "JSON_FUNCTION_NAME_TOKEN", "JSON_PARAMETER_TOKEN", "JSON_TYPE_TOKEN",
        "JSON_TYPE_FEATURE_VALUE", "JSON_TYPE_FUNCTION_VALUE", "logger",
        "resolve_basic_datatypes", "AbstractCandidatesSpaceDescriptor",
        "SingletonCandidateSpaceDescriptor", "CandidatesSpaceDescriptor", "DatasetS", "MakeDFReady",
        "QV1", "QV2", "FS3", "Tproxy", "DataUtils", "TNoOp", "UX1", "UX2", "VEXO", "NGor", "UY1",
        "TB2", "UXM", "TransformBase", "_pool_init", "_pool_load", "_pool_task",
    });
    // calls that go through these module attributes: a replacement is called
    fx::declare_rebindable(m, {"resolve_basic_datatypes"});
}
