// fenrix_libs.mixins.optimization -- a component's hyperparameters for an optimiser
//
// The class that mixes OptimizationParametersMixin in supplies its descriptors
// (get_param_objects), the setter and `fenrix_tags`; the mixin turns the
// descriptors into ranges and sampled value lists through hestral's collection
// functions, read as module globals at call time.
#include <fx/fx.hpp>

namespace py = pybind11;

namespace {

constexpr const char *kMixinDoc =
    "Detailed description of the hyperparameters that are available to optimize, and the ability "
    "to set them";

constexpr const char *kRangesDoc =
    "Returns a dictionary of name: (min, max, default) tuples for numerical parameters, and\n"
    "        a dictionary of name [\"category1\", \"category2\", \"category3\"] for categorical "
    "parameters";

constexpr const char *kSetParamsDoc = "Specify exact hyperparameter values to use";
constexpr const char *kTagsDoc = "Get descriptive tags";

// Registered through def_abstract for get_param_objects, so a class mixing this in must supply its
// own. Both get_param_ranges and get_param_dist call get_param_objects first, so without an
// override they raise NotImplementedError.
py::object not_implemented(py::object self) { fx::raise(PyExc_NotImplementedError); }
// Also abstract: the params dict is never read here, and NotImplementedError is raised until the
// mixing class supplies a setter.
py::object set_params(py::object self, py::object params) { fx::raise(PyExc_NotImplementedError); }

// A None from get_param_objects yields a pair of empty dicts, matching the (numerical,
// categorical) shape the docstring describes. Otherwise the descriptors go to hestral's
// get_param_ranges_from_objects, which is looked up among the module's globals on each call, so
// rebinding that module attribute changes the result.
py::object get_param_ranges(py::object self) {
    py::object objects = self.attr("get_param_objects")();
    if (objects.is_none()) return py::make_tuple(py::dict(), py::dict());
    return fx::module_attr("get_param_ranges_from_objects")(objects);
}

py::object get_param_dist(py::object self) {
    py::object objects = self.attr("get_param_objects")();
    // Unlike get_param_ranges, a None here gives one empty dict, not a pair.
    if (objects.is_none()) return py::dict();
    return fx::module_attr("get_param_dist_from_objects")(objects);
}

// fenrix_tags is read as an attribute, not called, so the mixing class must set it or the
// attribute lookup fails.
py::object get_tags(py::object self) { return self.attr("fenrix_tags"); }

}  // namespace

FX_MODULE(optimization, m) {
    fx::init_module(m);
    m.doc() = "The mixin through which a component publishes its tunable hyperparameters.";
    py::object Number = py::module_::import("numbers").attr("Number");
    m.attr("Number") = Number;
    m.attr("Iterable") = py::module_::import("typing").attr("Iterable");
    py::module_ hestral = py::module_::import("fenrix_libs.utils.hestral");
    m.attr("get_param_dist_from_objects") = hestral.attr("get_param_dist_from_objects");
    m.attr("get_param_ranges_from_objects") = hestral.attr("get_param_ranges_from_objects");
    py::object str_type = py::module_::import("builtins").attr("str");
    m.attr("Category") = str_type;
    // Number and Category (plain str) are bound so that the annotation string dict[str,
    // list[NumberOrCategory]] of get_param_dist names things the module holds.
    m.attr("NumberOrCategory") =
        py::module_::import("typing").attr("Union")[py::make_tuple(Number, str_type)];

    // covered by tests/mixins/optimization/test_mixin.py
    fx::ClassBuilder(m, "OptimizationParametersMixin", py::tuple(), kMixinDoc)
        .def_abstract("get_param_objects", &not_implemented, py::arg("self"),
                      fx::annotate{{"return", "dict"}})
        .def("get_param_ranges", &get_param_ranges, py::arg("self"), kRangesDoc,
             fx::annotate{{"return", "tuple[dict, dict]"}})
        .def("get_param_dist", &get_param_dist, py::arg("self"),
             fx::annotate{{"return", "dict[str, list[NumberOrCategory]]"}})
        .def_abstract("set_params", &set_params, py::arg("self"), py::arg("params"), kSetParamsDoc,
                      fx::annotate{{"params", "dict"}, {"return", "None"}})
        .def("get_tags", &get_tags, py::arg("self"), kTagsDoc,
             fx::annotate{{"return", "Iterable[str]"}})
        .finish();
}
