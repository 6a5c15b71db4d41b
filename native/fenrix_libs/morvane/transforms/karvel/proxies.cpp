// fenrix_libs.morvane.transforms.karvel -- the proxy and no-op transforms: Tproxy, TNoOp
//
// TNoOp stands where a transform is expected and passes its input through;
// Tproxy replays a fitted transform and copies the description of its columns.
#include "karvel.hpp"

namespace {

py::handle TNoOp, Tproxy;  // the classes, once built

// ---------------------------------------------------------------- TNoOp

void tnoop_init(py::object self, py::object fun, py::object name, py::object datatypes,
                py::object feat_constraints, py::object tgraph) {
    kv::call_super_init(TNoOp, self);
    self.attr("tgraph") = tgraph;
    self.attr("fun") = py::none();  // the function is never kept: nothing is applied
    self.attr("name") = kv::name_or(name, fun);
    self.attr("datatypes") = datatypes;
    self.attr("feat_constraints") = kv::or_new_list(feat_constraints);
    // the name as given, not the one it defaulted to
    py::object name_text = PyUnicode_Check(name.ptr()) ? name : py::str(name);
    py::object uid = py::str("TNoOp-") + name_text + py::str("_") + fx::uuid_text(fx::module_attr("uuid"));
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
    kv::call_super_init(Tproxy, self);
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

constexpr const char *kTproxyDoc = R"doc(Replays a fitted transform.

Parameters
----------
trobj : transform
    A fitted transform; its ``name`` and ``long_name`` are copied at construction.

Attributes
----------
new_column_names_, new_column_dtypes_, new_column_as_json_objects_ : list
    The wrapped transform's description of its new columns after the last ``transform``.
)doc";

constexpr const char *kTNoOpDoc = R"doc(A transform that changes nothing: ``transform`` returns its input itself.

Parameters
----------
fun : callable
    Only its ``__name__`` is read, when ``name`` is None; it is not kept.
name : str
    The transform's name.
datatypes, feat_constraints : list
    Stored for callers that read them; ``feat_constraints`` None becomes [].
tgraph : object, default None
    The caller's transform graph, held but not used.
)doc";

void register_proxies(py::module_ &m) {
    py::tuple morvane = py::make_tuple(kv::handles().MorvaneTransformer);

    // covered by tests/morvane/transforms/karvel/test_catalogue_passthrough.py
    Tproxy = fx::leak(fx::ClassBuilder(m, "Tproxy", morvane, kTproxyDoc)
                          .def("__init__", &tproxy_init, py::arg("self"), py::arg("trobj"))
                          .def("fit", &tproxy_fit, py::arg("self"), py::arg("X"), py::arg("y"),
                               py::arg("col_names"), py::arg("col_dtypes"))
                          .def("transform", &tproxy_transform, py::arg("self"), py::arg("X"),
                               py::arg("n_jobs") = 1)
                          // fit does nothing: the transform it replays (a function transform fitted on
                          // numbers) was fitted before
                          .tags(fx::Tags().preserves_floats().allow_nan().requires_fit(false))
                          .finish());
    TNoOp = fx::leak(fx::ClassBuilder(m, "TNoOp", morvane, kTNoOpDoc)
                         .def("__init__", &tnoop_init, py::arg("self"), py::arg("fun"), py::arg("name"),
                              py::arg("datatypes"), py::arg("feat_constraints"),
                              py::arg("tgraph") = py::none())
                         .def("transform", &tnoop_transform, py::arg("self"), py::arg("df"),
                              py::arg("n_jobs") = 1)
                         .def("fit", &tnoop_fit, py::arg("self"), py::arg("X"), py::arg("y"))
                         // the input itself comes back, whatever it is, unchecked
                         .tags(fx::Tags().preserves_floats().allow_nan().sparse().string().requires_fit(false)
                                   .no_validation())
                         .finish());
}
