// fenrix_libs.morvane.transforms.karvel -- the fit flow and single-column mode
#include "karvel.hpp"

namespace kv {

// ---------------------------------------------------------------- fit flow
//
// Every fit takes the same steps: the column lists (defaults, descriptions,
// write-back), the capped candidates (the descriptor, cut to the transform
// graph's cap), then the chosen columns: the capped candidates, or all the
// candidates enumerated when no cap applies.

ColumnLists fit_column_lists(py::handle self, py::object col_names, py::object col_dtypes,
                             py::object col_as_json_objects) {
    if (col_names.is_none()) col_names = self.attr("col_names");
    if (col_dtypes.is_none()) col_dtypes = self.attr("col_dtypes");
    if (col_as_json_objects.is_none()) {
        py::object stored = self.attr("col_as_json_objects");
        if (stored.is_none() && !col_names.is_none()) {
            py::list jsons;
            for (py::handle n : col_names) jsons.append(json_for_name(n));
            col_as_json_objects = std::move(jsons);
        } else {
            col_as_json_objects = stored;
        }
    }
    self.attr("col_names") = col_names;
    self.attr("col_dtypes") = col_dtypes;
    self.attr("col_names_") = col_names;
    self.attr("col_dtypes_") = col_dtypes;
    self.attr("col_as_json_objects_") = col_as_json_objects;
    return {col_names, col_dtypes, col_as_json_objects};
}

py::object candidate_cap(py::handle self) {
    py::object tgraph = self.attr("tgraph");
    if (tgraph.is_none()) return py::none();
    return tgraph.attr("max_feature_generate_one_node");
}

py::object fit_capped_candidates(py::handle self, py::handle X, const ColumnLists &lists, const char *attr) {
    py::object desc = self.attr("get_candidates_space_descriptor")(X, lists.names, lists.dtypes);
    self.attr(attr) = py::none();
    py::object cap = candidate_cap(self);
    if (cap.is_none()) return py::none();
    return self.attr("reduce_count_of_candidates_from_search_space_descriptor")(desc, cap);
}

bool fit_colids(py::handle self, py::handle X, const ColumnLists &lists) {
    if (!fx::truthy(self.attr("apply_all"))) {
        if (single_column_fit_refused(self, X)) return false;
        self.attr("colids_") = fx::list_of({py::int_(0)});
        return true;
    }
    self.attr("colids_") = fit_capped_candidates(self, X, lists, "colids_");
    if (self.attr("colids_").is_none())
        self.attr("colids_") = self.attr("get_candidates")(X, lists.names, lists.dtypes);
    return true;
}

// ---------------------------------------------------------------- single-column mode

bool single_column_fit_refused(py::handle self, py::handle X) {
    if (fx::shape(X, 1) == 1) return false;
    py::object msg = fx::add(py::str("More columns than 1 provided for apply_all in transform "), self.attr("name"));
    fx::log_obj(fx::level::WARNING, msg);
    return true;
}

bool single_column_transform_refused(py::handle self, py::handle X) {
    // only the value False itself selects single-column mode here
    if (self.attr(handles().text.apply_all).ptr() != Py_False || fx::shape(X, 1) == 1) return false;
    py::object msg = fx::add(py::str(" More than admissible number of columns provided for transform "
                                 "with apply_all=False for transform "),
                         self.attr("name"));
    fx::log_obj(fx::level::WARNING, msg);
    return true;
}

}  // namespace kv
