// fenrix_libs.morvane.transforms.yarvik -- the common base of the feature transforms
//
// MorvaneTransformer gives every feature transform a seeded generator, its
// parameters read back from the constructor signature, a one-line text form,
// random thinning of candidates and safe appending of new columns. It keeps no
// C++ state: the generator lives in the instance __dict__ like every parameter.
#include <fx/fx.hpp>

namespace py = pybind11;

namespace {

struct Handles {
    py::handle cls;  // MorvaneTransformer, once built
    py::handle super_type, inspect_signature, inspect_isclass, deepcopy;
    py::handle default_rng, np_concatenate, np_empty, np_float32, ufunc_type, np_ndarray;
};
Handles &handles() { static Handles h; return h; }  // filled in the module's init

// Only a plain int caps the candidates: None, True, 5.0 and numpy integers do not.
bool is_int_cap(py::handle cap) {
    return fx::utf8(fx::text(cap.attr("__class__").attr("__name__"))) == "int";
}
bool less_equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LE);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Draws `cap` distinct positions out of `size` with the instance's generator,
// ascending. The population goes in as a count, not as range(size): numpy
// draws the same positions either way, and a count never materialises a huge
// candidate space as an array.
py::object draw_sorted_positions(py::handle self, py::handle size, py::handle cap) {
    py::object drawn = self.attr("rng").attr("choice")(size, cap, py::arg("replace") = false);
    drawn.attr("sort")();
    return drawn;
}

// ---------------------------------------------------------------- construction, parameters

void morvane_init(py::object self) {
    handles().super_type(handles().cls, self).attr("__init__")();
    self.attr("rng") = handles().default_rng(py::arg("seed") = fx::module_attr("SEED"));
}

py::dict get_params(py::object self, py::object deep) {
    py::object params = handles().inspect_signature(self.attr("__init__")).attr("parameters");
    py::object own = self.attr("__dict__");
    py::dict out;
    for (py::handle name : params) {
        PyObject *v = PyObject_GetItem(own.ptr(), name.ptr());  // KeyError names the parameter
        if (!v) throw py::error_already_set();
        out[name] = py::reinterpret_steal<py::object>(v);
    }
    return out;
}

void set_params(py::object self, py::kwargs params) {
    fx::raise(PyExc_NotImplementedError, "set_params not implemented yet");
}

// ---------------------------------------------------------------- text form

// The text between the first two single quotes of str(obj), as str.split("'")[1].
// Texts stay host texts: a name may hold any code point.
py::object quoted_piece(py::handle obj) { return fx::text(obj).attr("split")("'")[py::int_(1)]; }

py::str render(py::handle instance);

py::str render_param(py::handle key, py::handle v) {
    if (Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject *>(handles().ufunc_type.ptr()))
        return fx::cat(key, " = numpy.", quoted_piece(v));
    if (fx::optional_attr(v, "get_params")) {
        // An estimator class (a catalogue entry holds StandardScaler itself) has
        // get_params only as an unbound function: show the class by its name.
        if (PyType_Check(v.ptr())) return fx::cat(key, " = ", v.attr("__name__"));
        return fx::cat(key, "=", render(v));
    }
    const char *quote = PyUnicode_CheckExact(v.ptr()) ? "'" : "";
    return fx::cat(key, " = ", quote, v, quote);
}

py::str render(py::handle instance) {
    // A transform that holds itself, directly or not, must raise RecursionError, not overflow.
    if (Py_EnterRecursiveCall(" while rendering a transform"))
        throw py::error_already_set();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    py::list params;
    py::object items = instance.attr("get_params")().attr("items")();
    for (py::handle item : items) params.append(render_param(fx::item(item, 0), fx::item(item, 1)));
    return fx::cat(quoted_piece(instance.attr("__class__")), "(", py::str(", ").attr("join")(params), ")");
}

py::str get_repr(py::object cls, py::object instance) { return render(instance); }

py::object morvane_repr(py::object self) { return handles().cls.attr("_get_repr")(self); }

// ---------------------------------------------------------------- candidate reduction

py::object reduce_count_of_candidates(py::object self, py::object candidates,
                                      py::object max_feature_generate_one_node) {
    py::handle cap = max_feature_generate_one_node;
    if (!is_int_cap(cap)) return candidates;
    py::int_ n(py::len(candidates));
    if (less_equal(n, cap)) return candidates;
    py::object drawn = draw_sorted_positions(self, n, cap);
    py::list out;
    for (py::handle i : drawn) {  // numpy integer positions
        PyObject *c = PyObject_GetItem(candidates.ptr(), i.ptr());
        if (!c) throw py::error_already_set();
        out.append(py::reinterpret_steal<py::object>(c));
    }
    return std::move(out);
}

constexpr const char *kReduceFromDescriptorDoc =
    "\n"
    ":param tree_desc:\n"
    ":param max_feature_generate_one_node:\n"
    ":return: returns list of candidates or None of this list should be generated explicitly "
    "by iterating through all combinations\n";

py::object reduce_count_of_candidates_from_search_space_descriptor(
    py::object self, py::object tree_desc, py::object max_feature_generate_one_node) {
    py::handle cap = max_feature_generate_one_node;
    if (!is_int_cap(cap)) return py::none();
    if (less_equal(tree_desc.attr("get_size")(), cap)) return py::none();
    // range(size) would take any integer-like size; index() keeps its TypeError for others
    PyObject *size = PyNumber_Index(tree_desc.attr("get_size")().ptr());
    if (!size) throw py::error_already_set();
    py::object drawn = draw_sorted_positions(self, py::reinterpret_steal<py::object>(size), cap);
    py::list out;
    py::object get_candidate = tree_desc.attr("get_candidate");
    for (py::handle i : drawn) out.append(get_candidate(i));
    return std::move(out);
}

py::object get_obj_clone_or_new_class_obj(py::object self, py::object class_or_obj) {
    if (fx::truthy(handles().inspect_isclass(class_or_obj))) return class_or_obj();
    return handles().deepcopy(class_or_obj);
}

// ---------------------------------------------------------------- new columns

py::object no_columns(py::handle X) {
    py::object rows = X.attr("shape")[py::int_(0)];
    return handles().np_empty(py::make_tuple(rows, 0), handles().np_float32);
}
py::object side_by_side(py::handle blocks) {
    return handles().np_concatenate(py::tuple(py::reinterpret_borrow<py::object>(blocks)), py::arg("axis") = 1);
}

py::object safe_concat_columns(py::object cls, py::object new_cols, py::object X) {
    if (fx::truthy(new_cols)) return side_by_side(new_cols);
    return no_columns(X);
}

// X and the new columns as one tuple, when joining them in one concatenation
// gives exactly what the two concatenations give: plain two-dimensional arrays
// of one dtype and one row count (promotion over mixed dtypes is not
// associative, and a mismatch must fail as the two steps fail).
py::object one_join(py::handle X, py::handle new_cols) {
    if (!PyList_CheckExact(new_cols.ptr()) && !PyTuple_CheckExact(new_cols.ptr())) return py::object();
    py::tuple blocks(py::reinterpret_borrow<py::object>(new_cols));  // a snapshot: nothing below runs host code
    const auto plain = [](py::handle a) { return Py_TYPE(a.ptr()) == (PyTypeObject *)handles().np_ndarray.ptr(); };
    if (!plain(X) || py::len(X.attr("shape")) != 2) return py::object();
    py::object dtype = X.attr("dtype"), rows = X.attr("shape")[py::int_(0)];
    py::list all;
    all.append(X);
    for (py::handle b : blocks) {
        if (!plain(b)) return py::object();
        py::tuple shape = b.attr("shape");
        if (shape.size() != 2 || !rows.equal(shape[0]) || !dtype.equal(b.attr("dtype"))) return py::object();
        all.append(b);
    }
    return py::tuple(all);
}

py::object safe_computed_columns(py::object cls, py::object new_cols, py::object X,
                                 py::object return_only_new) {
    if (fx::truthy(new_cols)) {
        // X and the new columns written once into the result, without the
        // intermediate block of new columns
        if (py::object all = one_join(X, new_cols)) {
            if (fx::truthy(return_only_new)) return side_by_side(new_cols);
            return handles().np_concatenate(all, py::arg("axis") = 1);
        }
        py::object Xtr = side_by_side(new_cols);
        if (fx::truthy(return_only_new)) return Xtr;
        return handles().np_concatenate(py::make_tuple(X, Xtr), py::arg("axis") = 1);
    }
    if (fx::truthy(return_only_new)) return no_columns(X);
    return X;
}

}  // namespace

FX_MODULE(yarvik, m) {
    fx::init_module(m);
    Handles &h = handles();
    m.attr("copy") = py::module_::import("copy");
    m.attr("inspect") = py::module_::import("inspect");
    m.attr("numpy") = py::module_::import("numpy");
    py::object TransformerMixin = py::module_::import("sklearn.base").attr("TransformerMixin");
    m.attr("TransformerMixin") = TransformerMixin;
    m.attr("SEED") = py::int_(33);

    h.super_type = fx::import_attr("builtins", "super");
    h.inspect_signature = fx::import_attr("inspect", "signature");
    h.inspect_isclass = fx::import_attr("inspect", "isclass");
    h.deepcopy = fx::import_attr("copy", "deepcopy");
    h.default_rng = fx::leak(py::module_::import("numpy.random").attr("default_rng"));
    h.np_concatenate = fx::import_attr("numpy", "concatenate");
    h.np_empty = fx::import_attr("numpy", "empty");
    h.np_ndarray = fx::import_attr("numpy", "ndarray");
    h.np_float32 = fx::import_attr("numpy", "float32");
    h.ufunc_type = fx::import_attr("numpy", "ufunc");

    // covered by tests/morvane/transforms/yarvik/test_base.py
    py::object cls =
        fx::ClassBuilder(m, "MorvaneTransformer", py::make_tuple(TransformerMixin))
            .def("__init__", &morvane_init, py::arg("self"))
            .def("get_params", &get_params, py::arg("self"), py::arg("deep") = true)
            .def("set_params", &set_params, py::arg("self"))
            .def("__repr__", &morvane_repr, py::arg("self"))
            .def_classmethod("_get_repr", &get_repr, py::arg("cls"), py::arg("instance"))
            // covered by tests/morvane/transforms/yarvik/test_candidates.py
            .def("reduce_count_of_candidates", &reduce_count_of_candidates, py::arg("self"),
                 py::arg("candidates"), py::arg("max_feature_generate_one_node"))
            .def("reduce_count_of_candidates_from_search_space_descriptor",
                 &reduce_count_of_candidates_from_search_space_descriptor, py::arg("self"),
                 py::arg("tree_desc"), py::arg("max_feature_generate_one_node"),
                 kReduceFromDescriptorDoc)
            .def("get_obj_clone_or_new_class_obj", &get_obj_clone_or_new_class_obj,
                 py::arg("self"), py::arg("class_or_obj"))
            .def_classmethod("safe_concat_columns", &safe_concat_columns, py::arg("cls"),
                             py::arg("new_cols"), py::arg("X"))
            .def_classmethod("safe_computed_columns", &safe_computed_columns, py::arg("cls"),
                             py::arg("new_cols"), py::arg("X"), py::arg("return_only_new"))
            // TransformerMixin's own tags extend a base that only BaseEstimator provides
            .tags(fx::Tags())
            .finish();
    h.cls = fx::leak(cls);
    // the keyword collector is named `params`, as the method's callers see it
    py::object set_params_fn = cls.attr("__dict__")["set_params"];
    py::object Parameter = py::module_::import("inspect").attr("Parameter");
    py::object sig = set_params_fn.attr("__signature__");
    set_params_fn.attr("__signature__") = sig.attr("replace")(
        py::arg("parameters") = py::make_tuple(
            Parameter("self", Parameter.attr("POSITIONAL_OR_KEYWORD")),
            Parameter("params", Parameter.attr("VAR_KEYWORD"))));
}
