// fenrix_libs.morvane.transforms.karvel -- the protocol the feature transforms share
#include "karvel.hpp"

namespace kv {

// ---------------------------------------------------------------- small host operations

py::object call_super_init(py::handle cls, py::handle self) {
    // Calls `super(cls, self).__init__()` with no arguments, so the parent initializer must accept
    // none.
    return h().builtins_super(cls, self).attr("__init__")();
}

// the small host operations are fx's (one error convention)
py::object uuid_text() { return fx::uuid_text(fx::module_attr("uuid")); }

py::object item(py::handle container, py::handle key) { return fx::item(container, key); }
py::object item(py::handle container, Py_ssize_t i) { return fx::item(container, i); }

// The count is the size of axis 1, so X must have at least two dimensions.
Py_ssize_t column_count(py::handle X) { return fx::shape(X, 1); }

py::object column(py::handle X, Py_ssize_t i) { return fx::column(X, i); }
py::object column(py::handle X, py::handle id) { return fx::column(X, id); }
py::object columns(py::handle X, py::handle ids) {
    // The ids are copied into a list first, so the second axis is always indexed by a list,
    // whatever iterable was passed.
    return item(X, py::make_tuple(h().all_rows, py::list(py::reinterpret_borrow<py::object>(ids))));
}

bool contains(py::handle container, py::handle value) { return fx::contains(container, value); }

bool is_ndarray(py::handle o) { return fx::isinstance(o, h().np_ndarray); }

// only compared with ASCII names: a name that has no UTF-8 form (escaped here) never matches
std::string type_name(py::handle o) { return fx::log_text(py::type::handle_of(o).attr("__name__")); }

// Shape (n,) becomes (n, 1), the column form that `add_outputs` and `result_as_array` stack along
// axis 1.
py::object add_trailing_axis(py::handle a) {
    return h().np_expand_dims(a, py::arg("axis") = 1);
}

py::object detach_from(py::object result, py::handle X) {
    // A result that may share memory with X is copied, so a caller that writes into it cannot
    // change X; anything other than an ndarray is returned as it is.
    if (is_ndarray(result) && fx::truthy(h().np_may_share_memory(result, X)))
        return result.attr("copy")();
    return result;
}

// ---------------------------------------------------------------- module helpers read at call time

py::object data_utils() { return fx::module_attr("DataUtils"); }
// `DataUtils` is looked up on every call, so a module attribute rebound after import takes effect.
py::object clean(py::handle col) { return data_utils().attr("replace_nan_and_inf")(col); }
fx::Rebindable rebind_resolve_basic_datatypes{"resolve_basic_datatypes"};
py::object resolve_datatypes(py::handle words) {
    return rebind_resolve_basic_datatypes.call(&resolve_basic_datatypes,
                                               py::reinterpret_borrow<py::object>(words));
}
py::object json_for_name(py::handle name) { return data_utils().attr("get_json_for_name")(name); }

// The params list is moved into the dict and not copied, so later changes to it show in the
// description.
py::dict function_description(py::handle function_name, py::list params) {
    py::dict d;
    d[kFunctionName] = function_name;
    d[kType] = kFunction;
    d[kParameter] = std::move(params);
    return d;
}

py::dict feature_description(py::handle name) {
    py::dict d;
    d[kFeatureName] = py::str(name);
    d[kType] = kFeature;
    return d;
}

// ---------------------------------------------------------------- constructor conventions

void init_with_column_lists(py::handle cls, py::handle self, py::object col_names, py::object col_dtypes,
                            py::object col_as_json_objects) {
    // The parent initializer runs before the three attributes are set, so anything it assigns
    // under those names is overwritten.
    call_super_init(cls, self);
    self.attr("col_names") = std::move(col_names);
    self.attr("col_dtypes") = std::move(col_dtypes);
    self.attr("col_as_json_objects") = std::move(col_as_json_objects);
}

py::object name_or(py::object name, py::handle named) {
    return name.is_none() ? py::object(named.attr("__name__")) : name;
}

// A fresh list is made on each call, so no two objects share one default list.
py::object or_new_list(py::object value) { return value.is_none() ? py::list() : value; }

void set_identity(py::handle self, const char *prefix, py::handle name) {
    py::object uuid = uuid_text();
    // The uid is prefix, name, "_" and the uuid text joined; prefix "P" and name "n" give "Pn_"
    // followed by the uuid. `long_name` is set to that same object.
    py::object uid = fx::add(fx::add(fx::add(py::str(prefix), py::str(name)), py::str("_")), uuid);
    self.attr("uid") = uid;
    self.attr("long_name") = uid;
}

// ---------------------------------------------------------------- qualifying-column test

bool rejects(py::handle result) {
    // Only False itself, or a numpy bool that is false, rejects; None, 0 or an empty list all let
    // the column pass.
    if (result.ptr() == Py_False) return true;
    if (result.ptr() == Py_True) return false;
    int r = PyObject_IsInstance(result.ptr(), h().np_bool.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1 && !fx::truthy(result);
}

bool all_fc_satisfied(py::handle tgraph, py::handle fcs, py::handle dfc, py::handle col_name) {
    // With no tgraph, nothing is read from or written to a cache.
    const bool cached = !tgraph.is_none();
    for (py::handle fc : fcs) {
        py::object key = fc.attr("__name__");
        py::object result;
        // The cache is keyed by the predicate's `__name__` and the column name, so two predicates
        // with the same `__name__` share one answer.
        if (cached && fx::truthy(tgraph.attr("fcache_contains_key")(key, col_name))) {
            result = tgraph.attr("does_col_satisfy_fc")(key, col_name);
        } else {
            result = py::reinterpret_borrow<py::object>(fc)(dfc);
            if (cached) tgraph.attr("add_to_fc_cache")(key, col_name, result);
        }
        // The loop stops at the first rejection, so later predicates are neither called nor cached
        // for this column.
        if (rejects(result)) return false;
    }
    // An empty `fcs` accepts every column.
    return true;
}

bool DtypeNames::contains(py::handle dtype_text) {
    // The accepted names are computed once, on first use; with `expand_` set, the words go through
    // `resolve_datatypes`, and otherwise they are used as given.
    if (!ready_) {
        names_ = expand_ ? resolve_datatypes(words_) : words_;
        ready_ = true;
    }
    return kv::contains(names_, dtype_text);
}

// The width is read once here, so columns added to df later are never tested.
QualifyingPass::QualifyingPass(py::object df, py::object col_names, py::object col_dtypes, DtypeNames accepted,
                               py::object test, py::object fcs)
    : df_(std::move(df)), col_names_(std::move(col_names)), col_dtypes_(std::move(col_dtypes)),
      width_(column_count(df_)), accepted_(std::move(accepted)), test_(std::move(test)), fcs_(std::move(fcs)) {}

bool own_sequential_transform(py::handle self, py::handle cls, py::handle own_exec_tr) {
    // The type must match exactly: a subclass, which may override `exec_tr` or its tests, is not
    // treated as this one.
    if (!py::type::handle_of(self).is(cls)) return false;
    py::object tgraph = self.attr("tgraph");
    if (!tgraph.is_none() && fx::truthy(tgraph.attr("multiprocessing"))) return false;
    return py::object(cls.attr("exec_tr")).is(own_exec_tr);
}

// Only an exact int qualifies, so True and False are refused. An int too large for Py_ssize_t
// clears its error and yields false. With width 3, -1 and 3 are refused and 2 is accepted.
bool column_index(PyObject *v, Py_ssize_t width, Py_ssize_t &out) {
    if (!PyLong_CheckExact(v)) return false;
    out = PyLong_AsSsize_t(v);
    if (out == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return out >= 0 && out < width;
}

namespace {
// The innermost open memo of this thread, or null where the innermost fit keeps no memo.
thread_local FitMemo *open_memo = nullptr;
}  // namespace

// A memo is active only when self has no tgraph or its tgraph is None; an inactive one still hides
// any outer memo.
FitMemo::FitMemo(py::handle self)
    : previous_(open_memo), active_(py::getattr(self, "tgraph", py::none()).is_none()) {
    // a fit inside a predicate of this one keeps its own answers
    open_memo = active_ ? this : nullptr;
}
// Restores the outer memo, so memos must be destroyed in the reverse order of their creation, as
// scoped objects are.
FitMemo::~FitMemo() { open_memo = previous_; }
FitMemo *FitMemo::current() { return open_memo; }

bool QualifyingPass::qualifies(Py_ssize_t i) {
    FitMemo *memo = FitMemo::current();
    if (!memo) return qualifies_now(i);
    PyObject *func = test_.ptr(), *owner = nullptr;
    // A bound method is split into its function and its self, so two bound-method objects of the
    // same method on the same owner share answers.
    if (PyMethod_Check(func)) {
        owner = PyMethod_GET_SELF(func);
        func = PyMethod_GET_FUNCTION(func);
    }
    // The key holds raw pointers; the objects behind them are kept in `memo->keep`, so an address
    // cannot be reused by another object while the memo lives.
    FitMemo::Key key{func, owner, fcs_.ptr(), df_.ptr(), col_names_.ptr(), col_dtypes_.ptr(), i, name_at(i)};
    auto found = memo->answers.find(key);
    if (found != memo->answers.end()) return found->second;
    const bool r = qualifies_now(i);
    // Each pass adds its objects to `keep` only once, however many columns it tests.
    if (!kept_) {
        for (const py::object &o : {test_, fcs_, df_, col_names_, col_dtypes_}) memo->keep.push_back(o);
        kept_ = true;
    }
    memo->answers.emplace(key, r);
    return r;
}

Py_ssize_t QualifyingPass::name_at(Py_ssize_t i) const {
    // With end alignment the names list may be longer than the array: for 5 names and width 3,
    // column 0 takes name 2.
    return names_end_aligned ? static_cast<Py_ssize_t>(py::len(col_names_)) - width_ + i : i;
}

bool QualifyingPass::qualifies_now(Py_ssize_t i) {
    py::object text;
    try {
        text = py::str(item(col_dtypes_, i));
    } catch (py::error_already_set &e) {
        // Only errors of the exception family reach the callback, and the error is raised again
        // after it runs; any other error, or a missing callback, propagates untouched.
        if (!on_unreadable_dtype || !fx::is_exception_family(e)) throw;
        on_unreadable_dtype(i);
        throw;
    }
    // The dtype is checked first, so the test and the column read are skipped for columns whose
    // dtype is not accepted.
    if (!accepted_.contains(text)) return false;
    py::object name = item(col_names_, name_at(i));
    py::object col = column(df_, i);
    // `fcs_ ?` tests whether the handle holds an object, not its truth: None still selects the
    // three-argument call, and only an empty handle gives the two-argument one.
    return fx::truthy(fcs_ ? test_(fcs_, col, name) : test_(col, name));
}

py::list QualifyingPass::all() {
    py::list out;
    for (Py_ssize_t i = 0; i < width_; ++i)
        if (qualifies(i)) out.append(py::int_(i));
    return out;
}

// ---------------------------------------------------------------- fit flow

ColumnLists fit_column_lists(py::handle self, py::object col_names, py::object col_dtypes,
                             py::object col_as_json_objects) {
    // Arguments passed as None fall back to the values stored on self.
    if (col_names.is_none()) col_names = self.attr("col_names");
    if (col_dtypes.is_none()) col_dtypes = self.attr("col_dtypes");
    if (col_as_json_objects.is_none()) {
        py::object stored = self.attr("col_as_json_objects");
        // When neither an argument nor a stored value gives the JSON list, one entry is built for
        // each name; if the names are None too, the stored None is used.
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
    // Both the plain and the trailing-underscore attributes are written, and the JSON list only
    // under the trailing-underscore name.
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
    // The attribute is cleared after the descriptor is computed; it stays None when there is no
    // cap, and the caller assigns the returned value.
    self.attr(attr) = py::none();
    py::object cap = candidate_cap(self);
    if (cap.is_none()) return py::none();
    return self.attr("reduce_count_of_candidates_from_search_space_descriptor")(desc, cap);
}

bool fit_colids(py::handle self, py::handle X, const ColumnLists &lists) {
    // Without `apply_all`, only a one-column X is fitted, and its only candidate is column 0.
    if (!fx::truthy(self.attr("apply_all"))) {
        if (single_column_fit_refused(self, X)) return false;
        py::list first;
        first.append(py::int_(0));
        self.attr("colids_") = first;
        return true;
    }
    self.attr("colids_") = fit_capped_candidates(self, X, lists, "colids_");
    // With no cap, or a reduction that returned None, the full candidate list is used.
    if (self.attr("colids_").is_none())
        self.attr("colids_") = self.attr("get_candidates")(X, lists.names, lists.dtypes);
    return true;
}

// ---------------------------------------------------------------- process pool
//
// Each worker receives the transform and the array once, through the pool's
// initializer (inherited without a copy under fork), and then only candidate
// arguments: the array is not pickled once per candidate. The tasks run the
// transform's own exec_tr, so the columns equal those of the sequential path.

namespace {
// Raw owned references; a second `pool_init` in the same worker releases the previous ones through
// Py_XSETREF.
PyObject *worker_transform = nullptr;  // set in pool workers only; lives as long as the worker
PyObject *worker_array = nullptr;
}  // namespace

py::object pool_init(py::object transform, py::object X) {
    // `release()` hands this reference over to the global without changing the refcount.
    Py_XSETREF(worker_transform, transform.release().ptr());
    Py_XSETREF(worker_array, X.release().ptr());
    return py::none();
}

py::object pool_task(py::object arg) {
    // A task that reaches a worker whose initializer never ran fails with an error and does not
    // use a null pointer.
    if (!worker_transform) fx::raise(PyExc_RuntimeError, "pool worker used before its initializer ran");
    return py::handle(worker_transform).attr("exec_tr")(arg, py::handle(worker_array));
}

py::list positions(size_t n) {
    py::list out;
    for (size_t i = 0; i < n; ++i) out.append(py::int_(i));
    return out;
}

py::list run_candidates(py::handle self, py::handle X, py::handle n_jobs, const py::list &args) {
    py::object tgraph = self.attr("tgraph");
    // The pool is used only when a tgraph exists and its `multiprocessing` flag is truthy;
    // otherwise the candidates run here, in order.
    const bool pooled = !tgraph.is_none() && fx::truthy(tgraph.attr("multiprocessing"));
    py::list results;
    if (!pooled) {
        py::object exec_tr = self.attr("exec_tr");
        for (py::handle a : args) results.append(exec_tr(a, X));
        return results;
    }
    if (py::len(args) == 0) return results;  // nothing to compute: no pool to open
    py::object mod = fx::module_attr("multiprocessing");
    py::object pool = mod.attr("Pool")(n_jobs, py::arg("initializer") = fx::module_attr("_pool_init"),
                                       py::arg("initargs") = py::make_tuple(self, X));
    // As `with Pool(...) as pool:` does, the workers are terminated when the
    // block is left, normally or by an exception.
    try {
        // `map` keeps the order of `args`, so `results[k]` belongs to `args[k]`.
        results = py::list(pool.attr("map")(fx::module_attr("_pool_task"), args));
    } catch (...) {
        // Only Python errors raised by the cleanup are swallowed, so the error from `map` is the
        // one raised again.
        try {
            pool.attr("terminate")();
            pool.attr("join")();
        } catch (py::error_already_set &) {
        }
        throw;
    }
    // After success the pool is terminated, not closed, just as the `with` block does.
    pool.attr("terminate")();
    pool.attr("join")();
    return results;
}

// ---------------------------------------------------------------- new columns

NewColumns::NewColumns(py::object source_names, bool sources_first)
    : sources_(std::move(source_names)), sources_first_(sources_first) {
    // Native membership is only sound while get_unique_column_name is ours, the
    // source names are an exact list (no + or `in` of a subclass to consult) and
    // every taken name is an exact str (equality of texts, nothing overridden).
    py::object current = data_utils().attr("get_unique_column_name");
    if (!current.is(h().native_unique_name) || !PyList_CheckExact(sources_.ptr())) return;
    for (py::handle n : sources_) {
        if (!PyUnicode_CheckExact(n.ptr())) return;
        taken_.add(n);
    }
    fast_ = true;
}

py::object NewColumns::name(py::handle proposed) {
    py::object name;
    // Once any name has gone through the host function, `fast_` stays false, so a `taken_` that
    // lacks those names is never consulted again.
    if (fast_ && PyUnicode_CheckExact(proposed.ptr())) {
        name = py::reinterpret_borrow<py::object>(proposed);
        py::object randint;
        // Each collision appends "-" and a digit: if "f(x)" is taken it may become "f(x)-7", then
        // "f(x)-7-2". `random` is looked up only when the first collision happens.
        while (taken_.contains(name)) {
            if (!randint) randint = fx::module_attr("random").attr("randint");
            name = fx::add(fx::add(name, py::str("-")), py::str(randint(0, 9)));
        }
    } else {
        // The list the function receives: source names and this call's names.
        py::object existing = sources_first_ ? fx::add(sources_, names_) : fx::add(names_, sources_);
        name = data_utils().attr("get_unique_column_name")(proposed, existing);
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

void NewColumns::add_outputs(py::list &blocks, py::object a, py::handle function_name, py::handle inner,
                             const std::function<py::object(Py_ssize_t, py::handle)> &description) {
    const Py_ssize_t ndim = a.attr("ndim").cast<Py_ssize_t>();
    // A 2-D array with a single column takes the single-output path as well, and keeps its 2-D
    // block.
    const Py_ssize_t outputs = ndim == 1 ? 1 : column_count(a);
    if (outputs == 1) {
        py::object b = clean(a);
        name(call_name(function_name, inner));
        // -1 is the position passed for a single output; multiple outputs pass their column index.
        describe(b.attr("dtype"), description(-1, function_name));
        blocks.append(b.attr("ndim").cast<Py_ssize_t>() == 1 ? add_trailing_axis(b) : b);
        return;
    }
    for (Py_ssize_t j = 0; j < outputs; ++j) {
        py::object b = clean(column(a, j));
        blocks.append(add_trailing_axis(b));
        // Output j takes the stem "f_j", so its column is named, for example, "f_0(x)".
        py::object stem = fx::add(fx::add(function_name, py::str("_")), py::str(std::to_string(j)));
        name(call_name(stem, inner));
        describe(b.attr("dtype"), description(j, stem));
    }
}

void NewColumns::store(py::handle self) const {
    self.attr("new_column_names_") = names_;
    self.attr("new_column_dtypes_") = dtypes_;
    self.attr("new_column_as_json_objects_") = descriptions_;
}

py::object result_as_array(py::object r, bool join_tuples) {
    const std::string kind = type_name(r);
    // Types are matched by class name only: a type with another name falls through to the final
    // `toarray` call.
    if (kind == "csr_matrix") return r.attr("toarray")();
    if (kind == "tuple") {
        // A tuple whose first element is a Series, or any tuple when `join_tuples` is false, uses
        // only its first two elements, which must exist.
        if (!join_tuples || (py::len(r) > 0 && type_name(item(r, 0)) == "Series")) {
            py::list two;
            two.append(item(r, 0));
            two.append(item(r, 1));
            return fx::module_attr("NGor").attr("get_df_from_tuple_of_series")(two).attr("values");
        }
        py::list parts;
        for (py::handle e : r) {
            py::object part = py::reinterpret_borrow<py::object>(e);
            // One-dimensional parts are made (n, 1) so that they can be joined along axis 1.
            if (py::len(part.attr("shape")) == 1) part = add_trailing_axis(part);
            parts.append(part);
        }
        return h().np_concatenate(parts, py::arg("axis") = 1);
    }
    if (kind == "ndarray") return r;
    if (kind == "DataFrame") return r.attr("values");
    if (kind == "Series") return add_trailing_axis(r.attr("values"));
    return r.attr("toarray")();
}

bool single_column_fit_refused(py::handle self, py::handle X) {
    // A one-column X is accepted; wider ones are refused with a warning, and the caller's fit
    // returns false.
    if (column_count(X) == 1) return false;
    py::object msg = fx::add(py::str("More columns than 1 provided for apply_all in transform "), self.attr("name"));
    fx::log_obj(fx::level::WARNING, msg);
    return true;
}

bool single_column_transform_refused(py::handle self, py::handle X) {
    // only the value False itself selects single-column mode here
    if (self.attr("apply_all").ptr() != Py_False || column_count(X) == 1) return false;
    py::object msg = fx::add(py::str(" More than admissible number of columns provided for transform "
                                 "with apply_all=False for transform "),
                         self.attr("name"));
    fx::log_obj(fx::level::WARNING, msg);
    return true;
}

py::object call_name(py::handle name, py::handle inner) {
    // Name "f" and inner "x" give "f(x)".
    return fx::add(fx::add(fx::add(name, py::str("(")), py::str(inner)), py::str(")"));
}

// The first parameter is ignored; the keys returned are those whose value is `obj` itself,
// compared by identity, in the namespace's order.
py::list namestr(py::object, py::object obj, py::object ns) {
    py::list keys;
    for (py::handle k : ns) {
        if (item(ns, k).is(obj)) keys.append(k);
    }
    return keys;
}

}  // namespace kv

void register_pool(py::module_ &m) {
    // These names are the ones `run_candidates` looks up on the module for the pool's initializer
    // and task.
    fx::def_function(m, "_pool_init", &kv::pool_init, py::arg("transform"), py::arg("X"));
    fx::def_function(m, "_pool_task", &kv::pool_task, py::arg("arg"));
}
