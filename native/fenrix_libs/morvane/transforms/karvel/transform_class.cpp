// fenrix_libs.morvane.transforms.karvel -- the class builder of the feature transforms
#include "karvel.hpp"

namespace kv {

// Makes the class with MorvaneTransformer as its single base.
TransformClass::TransformClass(py::module_ &m, const char *name, const char *doc)
    : builder_(m, name, py::make_tuple(handles().MorvaneTransformer), doc) {}

// Returns each key of `ns` whose value is `obj` itself (identity, not equality), in the
// namespace's iteration order, or an empty list when none is.
py::list namestr(py::object, py::object obj, py::object ns) {
    py::list keys;
    for (py::handle k : ns) {
        if (fx::item(ns, k).is(obj)) keys.append(k);
    }
    return keys;
}

TransformClass &TransformClass::namestr() {
    builder_.def("namestr", &kv::namestr, py::arg("self"), py::arg("obj"), py::arg("namespace"));
    return *this;
}

// The test reads the constraints attribute from self at each call, so later changes to it are
// seen; the method and attribute pair is kept for finish.
TransformClass &TransformClass::constraint_test(const char *method, const char *constraints, const char *name_arg) {
    auto test = [constraints](py::object self, py::object dfc, py::object name) {
        return fx::pybool(all_fc_satisfied(self.attr("tgraph"), self.attr(constraints), dfc, name));
    };
    builder_.def(method, test, py::arg("self"), py::arg("dfc"), py::arg(name_arg));
    constraint_tests_.emplace_back(method, constraints);
    return *this;
}

// Constraint tests are registered only once the class exists, using the function as stored in its
// __dict__.
py::object TransformClass::finish() {
    py::object cls = builder_.finish();
    py::object ns = cls.attr("__dict__");
    for (const auto &[method, constraints] : constraint_tests_)
        register_constraint_test(ns[py::str(method)], constraints);
    return cls;
}

// Adds one dimension spec per argument, asking `qualifying` for k = 0 up to arguments - 1; two
// arguments give qualifying(0), then qualifying(1).
py::object descriptor_of(Py_ssize_t arguments, const std::function<py::list(Py_ssize_t)> &qualifying) {
    py::object desc = fx::module_attr("CandidatesSpaceDescriptor")();
    for (Py_ssize_t k = 0; k < arguments; ++k) desc.attr("add_dimension_spec")(qualifying(k));
    return desc;
}

// Asserts that the descriptor's size equals the number of enumerated candidates.
void check_candidate_count(py::handle self, py::handle df, py::handle col_names, py::handle col_dtypes,
                           size_t count) {
    py::object desc = self.attr("get_candidates_space_descriptor")(df, col_names, col_dtypes);
    FX_ASSERT_NOMSG(desc.attr("get_size")().equal(py::int_(count)));
}

}  // namespace kv
