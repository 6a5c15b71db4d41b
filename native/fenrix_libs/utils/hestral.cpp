// fenrix_libs.utils.hestral -- hyperparameter descriptors for an optimiser
//
// One descriptor per tunable hyperparameter: its value type, range, default
// and, for a categorical one, its values. A categorical descriptor maps its
// values to the integer range 0..vmax with the default at the last index, so
// an optimiser can treat every hyperparameter as a bounded number.
//
// Classes and value types are recognised exactly (a numpy float64 is not a
// float here, a subclass of NullParameter is not skipped): that is the
// contract the optimisers were written against. The typed classes and the
// samplers are module globals read at call time, as Python code reads them.
// All state lives in the instance __dict__; nothing is validated.
#include <fx/fx.hpp>
#include <fx/unpack.hpp>

namespace py = pybind11;

namespace {

struct Handles {
    py::handle Parameter, BooleanParameter, IntegerParameter, FloatParameter, CategoricalParameter;
    py::handle super_type, sorted, py_bool, py_int, py_float;
};
Handles &handles() { static Handles h; return h; }  // filled in the module's init

// ---------------------------------------------------------------- small host operations

using fx::contains;  // `value in container`

// `obj.__class__ is <module global name>`: exact class, a subclass does not count.
bool class_is(py::handle obj, const char *name) {
    return obj.attr("__class__").ptr() == fx::module_attr(name).ptr();
}

// The wrapper of a bound in the text form: int(...) and float(...) for those
// exact types, nothing for any other (bool included).
std::pair<const char *, const char *> cast_of(py::handle value) {
    if (PyLong_CheckExact(value.ptr())) return {"int(", ")"};
    if (PyFloat_CheckExact(value.ptr())) return {"float(", ")"};
    return {"", ""};
}

// Runs the base constructor through the class's MRO, as super().__init__(name).
void init_base(py::handle cls, py::handle self, py::handle name) {
    handles().super_type(cls, self).attr("__init__")(name);
}

// ---------------------------------------------------------------- Parameter

constexpr const char *kParameterDoc = R"(Description of one tunable hyperparameter.

Parameters
----------
name : str, optional
    The hyperparameter's name.

Attributes
----------
type : type or None
    Type of the hyperparameter's values; None for the base class.
name : str or None
vmin, vmax : object
    Lower and upper bound of the range; None until set.
default : object
    The default value; None until set.
list : list or None
    The values of a categorical hyperparameter.
)";

void parameter_init(py::object self, py::object name) {
    self.attr("type") = py::none();
    self.attr("name") = name;
    self.attr("vmin") = py::none();
    self.attr("vmax") = py::none();
    self.attr("default") = py::none();
    self.attr("list") = py::none();
}

py::tuple get_range(py::object self) { return py::make_tuple(self.attr("vmin"), self.attr("vmax")); }

// The shown default of the text form: the position of a text default for a
// categorical descriptor, else the default when it has the lower bound's type.
py::object shown_default(py::handle self) {
    py::object def = self.attr("default");
    if (class_is(self, "CategoricalParameter")) {
        if (!PyUnicode_CheckExact(def.ptr())) return py::none();
        try {
            return self.attr("list").attr("index")(def);
        } catch (py::error_already_set &e) {
            // a default missing from the values (set directly, or given with no
            // values) shows as None rather than making repr() fail
            if (!e.matches(PyExc_ValueError)) throw;
            return py::none();
        }
    }
    py::object vmin = self.attr("vmin");
    return fx::isinstance(def, py::type::handle_of(vmin)) ? def : py::none();
}

py::str parameter_repr(py::object self) {
    py::object shown = shown_default(self);
    py::object vmin = self.attr("vmin"), vmax = self.attr("vmax");
    auto bound = cast_of(vmin);
    auto dflt = cast_of(shown);
    // texts are joined as host objects: a name or a value may hold any code point
    return fx::cat("(", bound.first, vmin, bound.second, ", ", bound.first, vmax, bound.second, ", ", dflt.first,
                   shown, dflt.second, ")");
}

void keep_sorted_noop(py::object self) {}

void set_default(py::object self, py::object def) {
    self.attr("default") = def;
    self.attr("keep_sorted")();
}

py::tuple get_min_max_default_tuple(py::object self) {
    return py::make_tuple(self.attr("vmin"), self.attr("vmax"), self.attr("default"));
}

py::list empty_values_list(py::object self, py::object size) { return py::list(); }

// Widens the range to take in `value`; at most one bound moves per call.
void parameter_add(py::object self, py::object value) {
    py::object vmin = self.attr("vmin"), vmax = self.attr("vmax");
    if (vmin.is_none() && vmax.is_none()) {
        self.attr("vmin") = value;
        self.attr("vmax") = value;
    } else if (fx::compare(vmin, value, Py_GT)) {
        self.attr("vmin") = value;
    } else if (fx::compare(vmax, value, Py_LT)) {
        self.attr("vmax") = value;
    }
}

void surround_noop(py::object self, py::object value) {}
py::object identity(py::object self, py::object value) { return value; }
py::object get_type(py::object self) { return self.attr("type"); }

constexpr const char *kInvocationDoc =
    "The descriptor as a constructor call: Name(values=...,vmin=...,vmax=...,default=...).";

py::str get_invocation(py::object self) {
    py::list parts;
    parts.append(py::str(self.attr("__class__").attr("__name__")));
    parts.append(py::str("("));
    struct Field {
        const char *attr, *label;
    };
    for (Field f : {Field{"list", "values="}, Field{"vmin", "vmin="}, Field{"vmax", "vmax="}}) {
        py::object v = fx::optional_attr(self, f.attr);
        if (!v) continue;
        parts.append(py::str(f.label));
        parts.append(py::str(v));
        parts.append(py::str(","));
    }
    if (py::object def = fx::optional_attr(self, "default")) {
        // quotes inside the text stay as they are: this is a display form
        py::str quot(PyUnicode_CheckExact(def.ptr()) ? "'" : "");
        parts.append(py::str("default="));
        parts.append(quot);
        parts.append(py::str(def));
        parts.append(quot);
        parts.append(py::str(","));
    }
    py::str text = fx::join(parts);
    py::object head = fx::steal(PySequence_GetSlice(text.ptr(), 0, PyUnicode_GET_LENGTH(text.ptr()) - 1));
    return fx::cat(head, ")");
}

constexpr const char *kConstructDoc = R"(Builds a descriptor from a range triple.

Parameters
----------
name : str, optional
min_max_default : tuple, optional
    (vmin, vmax, default). Anything but a tuple gives a NullParameter.
categories : iterable, optional
    The values of a categorical hyperparameter; its default is the triple's.

Returns
-------
Parameter
    CategoricalParameter when categories are given, else FloatParameter,
    BooleanParameter or IntegerParameter after the exact type of vmin.

Raises
------
ValueError
    When the tuple does not hold three items.
TypeError
    When vmin is not exactly a float, bool or int and no categories are given.
)";

py::object construct_from_range(py::object cls, py::object name, py::object min_max_default,
                                py::object categories) {
    if (!PyTuple_CheckExact(min_max_default.ptr()))
        return fx::module_attr("NullParameter")(py::arg("name") = name);
    std::vector<py::object> t = fx::unpack(min_max_default, 3);
    py::object &vmin = t[0], &vmax = t[1], &def = t[2];
    if (!categories.is_none())
        return fx::module_attr("CategoricalParameter")(py::arg("name") = name,
                                                       py::arg("values") = categories,
                                                       py::arg("default") = def);
    const char *cls_name = nullptr;
    if (PyFloat_CheckExact(vmin.ptr()))
        cls_name = "FloatParameter";
    else if (PyBool_Check(vmin.ptr()))
        cls_name = "BooleanParameter";
    else if (PyLong_CheckExact(vmin.ptr()))
        cls_name = "IntegerParameter";
    if (!cls_name)
        fx::raise_with(PyExc_TypeError,
                       fx::cat("No parameter_type for type ", py::type::handle_of(vmin)));
    return fx::module_attr(cls_name)(py::arg("name") = name, py::arg("vmin") = vmin,
                                     py::arg("vmax") = vmax, py::arg("default") = def);
}

// ---------------------------------------------------------------- bounded descriptors

// The boolean, integer and float descriptors differ only in their value type.
using BoundedInit = void (*)(py::object, py::object, py::object, py::object, py::object);
template <py::handle Handles::*Cls, py::handle Handles::*Type>
void bounded_init(py::object self, py::object name, py::object vmin, py::object vmax, py::object def) {
    init_base(handles().*Cls, self, name);
    self.attr("type") = handles().*Type;
    self.attr("vmin") = vmin;
    self.attr("vmax") = vmax;
    self.attr("default") = def;
}

constexpr const char *kBooleanDoc = R"(A boolean hyperparameter.

Parameters
----------
name : str, optional
vmin, vmax : bool
    The two values, False and True by default.
default : bool, optional
)";

// [vmin, vmax, default] with the default only when set, and a bound left out
// when an equal value follows it.
py::list boolean_values_list(py::object self, py::object size) {
    py::list values;
    py::object def = self.attr("default");
    if (!def.is_none()) values.append(def);
    for (const char *bound : {"vmax", "vmin"}) {
        py::object b = self.attr(bound);
        if (!contains(values, b)) values.insert(0, b);
    }
    return values;
}

py::object boolean_encode(py::object self, py::object value) {
    if (fx::compare(value, self.attr("vmin"), Py_EQ)) return py::int_(0);
    if (fx::compare(value, self.attr("vmax"), Py_EQ)) return py::int_(1);
    return py::none();
}

py::object boolean_decode(py::object self, py::object value) {
    if (fx::compare(value, py::int_(0), Py_EQ)) return self.attr("vmin");
    if (fx::compare(value, py::int_(1), Py_EQ)) return self.attr("vmax");
    return py::none();
}

constexpr const char *kIntegerDoc = R"(An integer hyperparameter.

Parameters
----------
name : str, optional
vmin, vmax : int
    The bounds, 0 and 1 by default.
default : int, optional
)";

py::object integer_values_list(py::object self, py::object size) {
    return fx::module_attr("uniform_integers")(self.attr("vmin"), self.attr("vmax"), size);
}

constexpr const char *kFloatDoc = R"(A float hyperparameter.

Parameters
----------
name : str, optional
vmin, vmax : float
    The bounds, 0.0 and 1.0 by default.
default : float, optional
)";

// Uniform draws from numpy's global random state: an array of `size` floats,
// one float when size is None.
py::object float_values_list(py::object self, py::object size) {
    py::object vmin = self.attr("vmin");
    py::object vmax = self.attr("vmax");
    py::object scale = vmax - vmin;
    return fx::module_attr("uniform").attr("rvs")(py::arg("loc") = vmin, py::arg("scale") = scale,
                                                 py::arg("size") = size);
}

// ---------------------------------------------------------------- CategoricalParameter
//
// Invariants while the fields change only through the descriptor's operations:
// `list` holds no two equal values; vmin is None until the first value, then 0,
// and vmax is len(list) - 1; with a default, `list` is the other values sorted,
// then the default (so its index is vmax); without one, insertion order.
// `outliers` are the values surround() met outside `list`, encoded after it.

constexpr const char *kCategoricalDoc = R"(A categorical hyperparameter, seen by an optimiser as the indices of its values.

Parameters
----------
name : str, optional
values : iterable, optional
    The categories; a value that cannot be iterated is one category. Empty
    texts and repeated values are skipped.
default : object, optional
    The default category, kept last in `list`.

Attributes
----------
list : list
    The categories: sorted, then the default; in insertion order without one.
vmin, vmax : int or None
    0 and the last index of `list`; None before the first category.
outliers : list
    Values met by surround() outside `list`, encoded after it.
)";

void categorical_init(py::object self, py::object name, py::object values, py::object def) {
    init_base(handles().CategoricalParameter, self, name);
    self.attr("type") = handles().py_int;
    self.attr("vmin") = py::none();
    self.attr("vmax") = py::none();
    self.attr("list") = py::list();
    self.attr("outliers") = py::list();
    // the default is in place before the first category arrives
    self.attr("default") = def;
    self.attr("extend")(values);
}

py::list categorical_values_list(py::object self, py::object size) {
    PyObject *r = PySequence_List(self.attr("list").ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(r);
}

// Puts the default last after the other values in ascending order. Values that
// cannot be ordered are logged and dropped, except those already copied.
void categorical_keep_sorted(py::object self) {
    py::object def = self.attr("default");
    if (def.is_none()) return;
    py::object values = self.attr("list");
    if (py::len(values) == 0) return;
    py::list sorted_values;
    try {
        // sorted() gives a new list that only this loop holds, iterated with strong references
        py::object ordered = handles().sorted(values);
        for (py::handle v : ordered)
            if (fx::compare(v, def, Py_NE)) sorted_values.append(v);
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
        fx::log_exception(fx::level::WARNING, "handled exception ", fx::caught(e));
    }
    sorted_values.append(def);
    self.attr("list") = sorted_values;
    self.attr("vmax") = py::int_(py::len(sorted_values) - 1);
}

void categorical_add(py::object self, py::object value) {
    if (fx::compare(value, py::str(""), Py_EQ)) return;
    py::object values = self.attr("list");
    if (contains(values, value)) return;
    values.attr("append")(value);
    if (self.attr("vmin").is_none()) {
        self.attr("vmin") = py::int_(0);
        self.attr("vmax") = py::int_(0);
    } else {
        py::object vmax = self.attr("vmax");
        self.attr("vmax") = vmax + py::int_(1);
    }
    self.attr("keep_sorted")();
}

// Adds each element; when the argument cannot be iterated (None, a number) or
// an element fails, the whole argument becomes one category.
void categorical_extend(py::object self, py::object value_or_iterable) {
    try {
        py::object add = self.attr("add");
        for (py::handle v : py::iter(value_or_iterable)) add(v);
    } catch (py::error_already_set &e) {
        if (!fx::is_exception_family(e)) throw;
        self.attr("add")(value_or_iterable);
    }
    self.attr("keep_sorted")();
}

py::str categorical_repr(py::object self) {
    return fx::cat(parameter_repr(self), " # ", self.attr("list"));
}

// The third element is the default's index, the last one.
py::tuple categorical_min_max_default(py::object self) {
    py::object vmax = self.attr("vmax");
    return py::make_tuple(self.attr("vmin"), vmax, vmax);
}

void categorical_surround(py::object self, py::object value) {
    if (contains(self.attr("list"), value)) return;
    py::object outliers = self.attr("outliers");
    if (!contains(outliers, value)) outliers.attr("append")(value);
}

py::object categorical_encode(py::object self, py::object value) {
    py::object values = self.attr("list");
    if (contains(values, value)) return values.attr("index")(value);
    // a value in neither list raises the host's ValueError of the search
    py::object pos = self.attr("outliers").attr("index")(value);
    return py::int_(py::len(values)) + pos;
}

// ---------------------------------------------------------------- collection

constexpr const char *kDistDoc = R"(Value lists of a component's hyperparameters.

Parameters
----------
param_objects : dict
    Name -> descriptor, read through items() in its order.
size : int
    Number of values asked of each sampling descriptor.

Returns
-------
dict
    Name -> the descriptor's get_as_values_list(size=size), NullParameter
    descriptors left out.
)";

py::dict get_param_dist_from_objects(py::object param_objects, py::object size) {
    py::dict param_dist;
    for (py::handle item : py::iter(param_objects.attr("items")())) {
        std::vector<py::object> kv = fx::unpack(item, 2);
        if (class_is(kv[1], "NullParameter")) continue;
        param_dist[kv[0]] = kv[1].attr("get_as_values_list")(py::arg("size") = size);
    }
    return param_dist;
}

constexpr const char *kRangesDoc = R"(Ranges of a component's hyperparameters.

Parameters
----------
param_objects : dict
    Name -> descriptor, read through items() in its order.

Returns
-------
tuple
    (param_ranges, param_categorical_indices): name -> (vmin, vmax, default)
    or, for a categorical descriptor, its list of values; and name -> the
    index triple of each categorical descriptor. NullParameter descriptors are
    left out.
)";

py::tuple get_param_ranges_from_objects(py::object param_objects) {
    py::dict param_ranges, param_categorical_indices;
    for (py::handle item : py::iter(param_objects.attr("items")())) {
        std::vector<py::object> kv = fx::unpack(item, 2);
        py::object &pname = kv[0], &parameter = kv[1];
        if (class_is(parameter, "NullParameter")) continue;
        if (class_is(parameter, "CategoricalParameter")) {
            param_ranges[pname] = parameter.attr("list");
            param_categorical_indices[pname] = parameter.attr("get_min_max_default_tuple")();
        } else {
            param_ranges[pname] = parameter.attr("get_min_max_default_tuple")();
        }
    }
    return py::make_tuple(param_ranges, param_categorical_indices);
}

// ---------------------------------------------------------------- registration

py::handle finish_class(fx::ClassBuilder &b) { return fx::leak(b.finish()); }

// covered by tests/utils/hestral/test_parameter.py
void register_parameter(py::module_ &m) {
    fx::ClassBuilder b(m, "Parameter", py::tuple(), kParameterDoc);
    b.def("__init__", &parameter_init, py::arg("self"), py::arg("name") = py::none())
        .def("get_range", &get_range, py::arg("self"))
        .def("__repr__", &parameter_repr, py::arg("self"))
        .def("keep_sorted", &keep_sorted_noop, py::arg("self"))
        .def("set_default", &set_default, py::arg("self"), py::arg("default"))
        .def("get_min_max_default_tuple", &get_min_max_default_tuple, py::arg("self"))
        .def("get_as_values_list", &empty_values_list, py::arg("self"), py::arg("size") = py::none())
        .def("add", &parameter_add, py::arg("self"), py::arg("value"))
        .def("surround", &surround_noop, py::arg("self"), py::arg("value"))
        .def("encode", &identity, py::arg("self"), py::arg("value"))
        .def("decode", &identity, py::arg("self"), py::arg("value"))
        .def("get_type", &get_type, py::arg("self"))
        .def("get_invocation", &get_invocation, py::arg("self"), kInvocationDoc)
        .def_classmethod("construct_from_range", &construct_from_range, py::arg("cls"),
                         py::arg("name") = py::none(), py::arg("min_max_default") = py::none(),
                         py::arg("categories") = py::none(), kConstructDoc);
    handles().Parameter = finish_class(b);
}

// A descriptor class with a range: __init__(name=None, vmin=lo, vmax=hi, default=None).
fx::ClassBuilder bounded_class(py::module_ &m, const char *name, const char *doc, BoundedInit init,
                               py::object lo, py::object hi) {
    fx::ClassBuilder b(m, name, py::make_tuple(handles().Parameter), doc);
    b.def("__init__", init, py::arg("self"), py::arg("name") = py::none(), py::arg("vmin") = lo,
          py::arg("vmax") = hi, py::arg("default") = py::none());
    return b;
}

// covered by tests/utils/hestral/test_typed.py
void register_typed(py::module_ &m) {
    py::tuple base = py::make_tuple(handles().Parameter);
    fx::ClassBuilder null(m, "NullParameter", base, "A hyperparameter without a range.");
    finish_class(null);

    fx::ClassBuilder boolean = bounded_class(
        m, "BooleanParameter", kBooleanDoc, &bounded_init<&Handles::BooleanParameter, &Handles::py_bool>,
        py::bool_(false), py::bool_(true));
    boolean.def("get_as_values_list", &boolean_values_list, py::arg("self"), py::arg("size") = py::none())
        .def("encode", &boolean_encode, py::arg("self"), py::arg("value"))
        .def("decode", &boolean_decode, py::arg("self"), py::arg("value"));
    handles().BooleanParameter = finish_class(boolean);

    fx::ClassBuilder integer = bounded_class(
        m, "IntegerParameter", kIntegerDoc, &bounded_init<&Handles::IntegerParameter, &Handles::py_int>,
        py::int_(0), py::int_(1));
    integer.def("get_as_values_list", &integer_values_list, py::arg("self"), py::arg("size") = py::none());
    handles().IntegerParameter = finish_class(integer);

    fx::ClassBuilder flt = bounded_class(
        m, "FloatParameter", kFloatDoc, &bounded_init<&Handles::FloatParameter, &Handles::py_float>,
        py::float_(0.0), py::float_(1.0));
    flt.def("get_as_values_list", &float_values_list, py::arg("self"), py::arg("size") = py::none());
    handles().FloatParameter = finish_class(flt);

    fx::ClassBuilder cat(m, "CategoricalParameter", base, kCategoricalDoc);
    cat.def("__init__", &categorical_init, py::arg("self"), py::arg("name") = py::none(),
            py::arg("values") = py::none(), py::arg("default") = py::none())
        .def("get_as_values_list", &categorical_values_list, py::arg("self"),
             py::arg("size") = py::none())
        .def("keep_sorted", &categorical_keep_sorted, py::arg("self"))
        .def("add", &categorical_add, py::arg("self"), py::arg("value"))
        .def("extend", &categorical_extend, py::arg("self"),
             py::arg("value_or_iterable") = py::none())
        .def("__repr__", &categorical_repr, py::arg("self"))
        .def("get_min_max_default_tuple", &categorical_min_max_default, py::arg("self"))
        .def("surround", &categorical_surround, py::arg("self"), py::arg("value"))
        .def("encode", &categorical_encode, py::arg("self"), py::arg("value"));
    handles().CategoricalParameter = finish_class(cat);
}

// covered by tests/utils/hestral/test_collection.py
void register_collection(py::module_ &m) {
    fx::def_function(m, "get_param_dist_from_objects", &get_param_dist_from_objects, kDistDoc,
                     py::arg("param_objects"), py::arg("size") = 10);
    fx::def_function(m, "get_param_ranges_from_objects", &get_param_ranges_from_objects,
                     kRangesDoc, py::arg("param_objects") = py::none());
}

}  // namespace

FX_MODULE(hestral, m) {
    fx::init_module(m);
    m.doc() = "Hyperparameter descriptors and their collection into ranges and value lists.";
    m.attr("logging") = py::module_::import("logging");
    py::object Number = py::module_::import("numbers").attr("Number");
    m.attr("Number") = Number;
    m.attr("uniform") = py::module_::import("scipy.stats").attr("uniform");
    m.attr("uniform_integers") =
        py::module_::import("fenrix_libs.utils.intiger_ranges").attr("uniform_integers");
    py::object str_type = py::module_::import("builtins").attr("str");
    m.attr("Category") = str_type;
    m.attr("NumberOrCategory") =
        py::module_::import("typing").attr("Union")[py::make_tuple(Number, str_type)];
    m.attr("logger") = fx::rt().fixed_logger;  // after the imports, in the module's definition order
    Handles &h = handles();

    h.super_type = fx::import_attr("builtins", "super");
    h.sorted = fx::import_attr("builtins", "sorted");
    h.py_bool = fx::import_attr("builtins", "bool");
    h.py_int = fx::import_attr("builtins", "int");
    h.py_float = fx::import_attr("builtins", "float");

    register_parameter(m);
    register_typed(m);
    register_collection(m);
}
