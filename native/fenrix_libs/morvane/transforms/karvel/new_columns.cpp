// fenrix_libs.morvane.transforms.karvel -- the columns a transform call adds
#include "karvel.hpp"

namespace kv {

// Decides once whether name() may test clashes against a native set instead of calling the
// module's get_unique_column_name each time. Each early return happens before fast_ is set.
NewColumns::NewColumns(py::object source_names, bool sources_first)
    : sources_(std::move(source_names)), sources_first_(sources_first) {
    // Native membership is only sound while get_unique_column_name is ours, the
    // source names are an exact list (no + or `in` of a subclass to consult) and
    // every taken name is an exact str (equality of texts, nothing overridden).
    py::object current = data_utils().attr(handles().text.get_unique_column_name);
    // The function is compared by identity, so any replacement, even one that behaves the same,
    // sends every name through the Python function.
    if (!current.is(handles().native_unique_name) || !PyList_CheckExact(sources_.ptr())) return;
    for (py::handle n : sources_) {
        if (!PyUnicode_CheckExact(n.ptr())) return;
        taken_.add(n);
    }
    fast_ = true;
}

// Returns a name not yet used and records it in names_. On the fast path a taken name gets "-" and
// a random digit 0–9 appended until free: "f(a)" taken may become "f(a)-7", then "f(a)-7-2" if
// that is taken too. Otherwise get_unique_column_name receives the proposed name and all names so
// far.
py::object NewColumns::name(py::handle proposed) {
    py::object name;
    if (fast_ && PyUnicode_CheckExact(proposed.ptr())) {
        name = py::reinterpret_borrow<py::object>(proposed);
        py::object randint;
        while (taken_.contains(name)) {
            // randint is looked up only once a clash happens, and at most once per call.
            if (!randint) randint = fx::module_attr("random").attr("randint");
            name = fx::add(fx::add(name, py::str("-")), py::str(randint(0, 9)));
        }
    } else {
        // The list the function receives: source names and this call's names.
        py::object existing = sources_first_ ? fx::add(sources_, names_) : fx::add(names_, sources_);
        name = data_utils().attr(handles().text.get_unique_column_name)(proposed, existing);
        // After one name goes through the Python function, every later name does too, because
        // taken_ is no longer updated and would miss names from here on.
        fast_ = false;
    }
    names_.append(name);
    if (fast_) taken_.add(name);
    return name;
}

void NewColumns::describe(py::handle dtype, py::object description) {
    dtypes_.append(dtype);
    descriptions_.append(std::move(description));
}

// A one-dimensional or one-column result becomes one column named function_name(inner), described
// with index -1. A result with k columns becomes columns function_name_0(inner) through
// function_name_{k-1}(inner), each described with its j. Names, dtypes and descriptions are
// appended in step with blocks.
void NewColumns::add_outputs(py::list &blocks, py::object a, py::handle function_name, py::handle inner,
                             const std::function<py::object(Py_ssize_t, py::handle)> &description) {
    const Py_ssize_t ndim = fx::index(a.attr("ndim"));
    // Shape (100,) gives 1 output; shape (100, 3) gives 3.
    const Py_ssize_t outputs = ndim == 1 ? 1 : fx::shape(a, 1);
    if (outputs == 1) {
        py::object b = clean(a);
        name(call_name(function_name, inner));
        describe(b.attr("dtype"), description(-1, function_name));
        blocks.append(fx::index(b.attr("ndim")) == 1 ? add_trailing_axis(b) : b);
        return;
    }
    for (Py_ssize_t j = 0; j < outputs; ++j) {
        py::object b = clean(fx::column(a, j));
        blocks.append(add_trailing_axis(b));
        py::object stem = fx::add(fx::add(function_name, py::str("_")), py::str(std::to_string(j)));
        name(call_name(stem, inner));
        describe(b.attr("dtype"), description(j, stem));
    }
}

// The three lists are parallel: entry i of names, dtypes and descriptions describes the same new
// column.
void NewColumns::store(py::handle self) const {
    const Handles::Texts &t = handles().text;
    self.attr(t.new_column_names_) = names_;
    self.attr(t.new_column_dtypes_) = dtypes_;
    self.attr(t.new_column_as_json_objects_) = descriptions_;
}

// Picks a conversion by the type's name alone. A sparse csr matrix goes through toarray, a
// DataFrame gives its values, a Series gives its values with a trailing column axis, an ndarray is
// returned as is, and anything else goes through toarray.
py::object result_as_array(py::object r, bool join_tuples) {
    const std::string kind = type_name(r);
    if (kind == "csr_matrix") return r.attr("toarray")();
    if (kind == "tuple") {
        // When joining is off, or the first element is a Series, only the first two elements are
        // combined through NGor.get_df_from_tuple_of_series. Otherwise every element is given a
        // column axis if one-dimensional, and all are concatenated side by side.
        if (!join_tuples || (py::len(r) > 0 && type_name(fx::item(r, 0)) == "Series")) {
            py::list two = fx::list_of({fx::item(r, 0), fx::item(r, 1)});
            return fx::module_attr("NGor").attr("get_df_from_tuple_of_series")(two).attr("values");
        }
        py::list parts;
        for (py::handle e : r) {
            py::object part = py::reinterpret_borrow<py::object>(e);
            if (py::len(part.attr("shape")) == 1) part = add_trailing_axis(part);
            parts.append(part);
        }
        return handles().np_concatenate(parts, py::arg("axis") = 1);
    }
    if (kind == "ndarray") return r;
    if (kind == "DataFrame") return r.attr("values");
    if (kind == "Series") return add_trailing_axis(r.attr("values"));
    return r.attr("toarray")();
}

// Name "log" with inner "a___" gives "log(a___)".
py::object call_name(py::handle name, py::handle inner) {
    const Handles::Texts &t = handles().text;
    return fx::add(fx::add(fx::add(name, t.open), py::str(inner)), t.close);
}

}  // namespace kv
