// fenrix_libs.utils.moskin -- column type inference, category lists, date-order tests
#include "whatis.hpp"
#include <fx/dates.hpp>

#include <pybind11/numpy.h>
#include <fx/distinct.hpp>
#include <fx/nulls.hpp>

#include <algorithm>
#include <string>
#include <utility>

namespace whatis {

// Gives the kind bits of a value, cached per type object in kinds_, so a type's tests run once per
// scan however many values share it. Bits are independent: one type may count as int, bool and
// date at once.
unsigned Scan::kind_of(PyObject *v) {
    PyTypeObject *t = Py_TYPE(v);
    auto it = kinds_.find(t);
    if (it != kinds_.end()) return it->second;
    const moskin::Handles &h = moskin::handles();
    auto isinstance = [v](py::handle cls) { return fx::isinstance(v, cls); };
    auto contains = [](const py::object &text, const char *word) { return fx::contains(text, py::str(word)); };
    unsigned kind = 0;
    // PyFloat_Check also accepts float subclasses, so a numpy float64 value gets kIsFloat here.
    if (PyFloat_Check(v)) kind |= kIsFloat;
    // An exact int, a numpy integer or a numbers-integral instance counts as int; a subclass of
    // int that is none of the latter two does not.
    if (Py_IS_TYPE(v, &PyLong_Type) || isinstance(h.np_integer) || isinstance(h.numbers_integral))
        kind |= kIsInt;
    // the text form of the type, module path included: "<class 'numpy.bool'>"
    py::object type_text = py::str(py::handle(reinterpret_cast<PyObject *>(t)));
    // A substring test on the full type text, so "<class 'numpy.bool'>" and any other type whose
    // name or module path holds "bool" gets the bool bit.
    if (contains(type_text, "bool") || isinstance(h.np_bool)) kind |= kIsBool;
    py::object lower = type_text.attr("lower")();
    // Lower-cased, so a type whose text holds "Date", "datetime" or "Timestamp" matches the words,
    // besides the date and timestamp instance tests.
    if (contains(lower, "date") || contains(lower, "time") || isinstance(h.datetime_date) ||
        isinstance(h.pd_timestamp))
        kind |= kIsDate;
    // The kind is stored only after every test succeeded; a test that raises leaves no entry, and
    // the next value of that type tries again.
    kinds_.emplace(t, kind);
    return kind;
}

// list.append, or the method of that name; a reference list that cannot grow
// (the module's default marker tuple) is left as it is when `may_refuse`.
void Scan::append_to(const py::object &list, PyObject *v, bool may_refuse) {
    // A list or list subclass is grown through PyList_Append directly, without looking up any
    // append attribute.
    if (PyList_Check(list.ptr())) {
        if (PyList_Append(list.ptr(), v) < 0) throw py::error_already_set();
        return;
    }
    PyObject *append = PyObject_GetAttrString(list.ptr(), "append");
    if (!append) {
        // Only a missing append, and only when may_refuse is set, is tolerated; any other lookup
        // error, or a missing append without may_refuse, propagates.
        if (!may_refuse || !PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return;
    }
    // The method's result is discarded; an exception from the call propagates.
    PyObject *r = PyObject_CallOneArg(append, v);
    Py_DECREF(append);
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

// Turns the counts gathered by the visits into the decision word dtype_str1, and may widen
// dtype_str; numpy_whatis calls it once, after run_scan.
void Scan::finish() {
    // Int texts and float texts in one column make the running word float text, since every int
    // text also reads as a float.
    if (found_int_str && found_float_str) dtype_str = kFloatStr;
    // Counts the word kinds from kCharStr up to kWordCount that were seen, keeping the last one
    // seen, which is the answer when there is only one.
    int n_found = 0, only = kUnknown;
    for (int w = kCharStr; w < kWordCount; ++w)
        if (cnt[w] > 0) ++n_found, only = w;
    if (n_found == 1) {
        dtype_str1 = only;
    } else if (n_found == 0) {
        // Nothing textual or numeric was seen: missing when some cells were missing, otherwise
        // unknown.
        dtype_str1 = cnt[kMissing] > 0 ? kMissing : kUnknown;
    } else {
        // Several kinds were seen; char text wins unless the exception below applies, then float
        // text, and any float number overrides both.
        if (cnt[kCharStr] > 0) {
            dtype_str1 = kCharStr;
            // a single text among numeric texts, or a discovered marker: the
            // texts are markers of a numeric-text column
            if (cnt[kCharStr] == 1 || py::len(weird) > 0) {
                // Float texts outrank int texts, so 1 char text among 4 int and 2 float texts
                // gives kFloatStr.
                if (cnt[kFloatStr] > 0) {
                    dtype_str1 = kFloatStr;
                    // Marks the char texts, gathered in start_missing, as markers to be returned;
                    // numpy_whatis adds start_missing to the missing values when this is set.
                    start_missing_flag = true;
                } else if (cnt[kIntStr] > 0) {
                    dtype_str1 = kIntStr;
                    start_missing_flag = true;
                }
            }
        } else if (cnt[kFloatStr] > 0) {
            dtype_str1 = kFloatStr;
        }
        // Example: counts of 1 char text, 5 int texts and 2 float numbers give kFloatNum, while
        // start_missing_flag stays set from the step above.
        if (cnt[kFloatNum] > 0) dtype_str1 = kFloatNum;
    }
}

}  // namespace whatis

namespace {

using namespace whatis;

// the type words as texts, made once at import
py::handle word_texts[kWordCount];
using moskin::handles;

constexpr Py_ssize_t kDateCheckLimit = 50;  // distinct values handed to the date test
constexpr Py_ssize_t kLogRowLimit = 50;     // rows shown in the debug texts

// A new reference to one of the texts leaked by register_type_inference, which must have run
// first; w must lie below kWordCount.
py::object word(int w) { return py::reinterpret_borrow<py::object>(word_texts[w]); }

// time.time(), read at call time
double now() { return fx::as_double(handles().time_module.attr("time")()); }
// Elapsed wall seconds as the text of a host float, for the debug lines.
std::string seconds_since(double start) { return fx::utf8(fx::text(py::float_(now() - start))); }

// The first n items by slicing; an n beyond the length gives every item.
py::object head(const py::object &a, Py_ssize_t n) { return a[py::slice(0, n, 1)]; }

// Feeds the distinct values to the scan, by the cheapest road their container allows.
void run_scan(Scan &scan, const py::object &uniques, const py::object &counts, Py_ssize_t n) {
    // Counts are cast to a contiguous long long array whatever integer dtype they arrive in.
    py::array_t<long long, py::array::c_style | py::array::forcecast> rows(counts);
    // The count check comes before any visit, so a mismatch raises without touching the scan.
    if (rows.ndim() != 1 || rows.shape(0) != n)
        fx::raise(PyExc_ValueError, "numpy_whatis(): expected one count per distinct value, got " +
                                        std::to_string(rows.size()) + " counts for " + std::to_string(n) +
                                        " values");
    const long long *r = rows.data();

    // Numpy arrays of the expected length take a typed road; any other container, or an array
    // whose length differs from n, falls to the generic loop below.
    if (py::isinstance<py::array>(uniques)) {
        py::array a = py::reinterpret_borrow<py::array>(uniques);
        if (a.ndim() == 1 && a.shape(0) == n) {  // n is len(), which a subclass may answer otherwise
            char kind = a.dtype().kind();
            // every item reads back as a host float (numpy's float64)
            if (kind == 'f' && a.itemsize() == 8) {
                // forcecast keeps the read correct for a non-native byte order of an 8-byte float
                // dtype.
                py::array_t<double, py::array::forcecast> d(a);
                auto v = d.unchecked<1>();
                for (Py_ssize_t i = 0; i < n; ++i) scan.visit_float(v(i), r[i]);
                return;
            }
            // every item is a numpy integer
            if (kind == 'i' || kind == 'u') {
                // Integer cells need no value: only their counts are fed, each visit_integer call
                // taking one count.
                for (Py_ssize_t i = 0; i < n; ++i) scan.visit_integer(r[i]);
                return;
            }
            if (kind == 'O') {
                // items are borrowed PyObject*; an unfilled np.empty(dtype=object) holds NULLs, read as None
                const char *base = static_cast<const char *>(a.data());
                const Py_ssize_t stride = a.strides(0);
                // Reads each slot through the stride, so a strided view of an object array is read
                // correctly.
                auto col = [&](Py_ssize_t i) -> PyObject * {
                    PyObject *o = *reinterpret_cast<PyObject *const *>(base + i * stride);
                    return o ? o : Py_None;
                };
                // Builds, only when visit asks for it, a list of the first i values, with None for
                // unfilled slots.
                auto prefix = [&](Py_ssize_t i) {
                    py::list l(i);
                    for (Py_ssize_t k = 0; k < i; ++k) l[k] = py::handle(col(k));
                    return l;
                };
                for (Py_ssize_t i = 0; i < n; ++i) {
                    // sorted values lie scattered in memory: ask for a later one early
                    if (i + 8 < n) __builtin_prefetch(col(i + 8));
                    // held: a membership test may run an item's __eq__
                    py::object v = py::reinterpret_borrow<py::object>(col(i));
                    // A false answer from visit ends the scan at this value; later values are
                    // never visited.
                    if (!scan.visit(v.ptr(), i, r[i], prefix)) return;
                }
                return;
            }
        }
    }
    // anything else: the items as iteration yields them (numpy scalars of the dtype)
    PyObject *items_raw = PySequence_List(uniques.ptr());
    if (!items_raw) throw py::error_already_set();
    py::list items = py::reinterpret_steal<py::list>(items_raw);
    // Guards against a container whose len() differs from what iteration yields.
    if (static_cast<Py_ssize_t>(items.size()) != n)
        fx::raise(PyExc_ValueError, "numpy_whatis(): distinct values changed length while scanned");
    // The prefix here is a slice of the private list, a new list each call.
    auto prefix = [&](Py_ssize_t i) {
        PyObject *l = PyList_GetSlice(items.ptr(), 0, i);
        if (!l) throw py::error_already_set();
        return py::reinterpret_steal<py::list>(l);
    };
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = PyList_GET_ITEM(items.ptr(), i);  // safe: our own list, which host code never sees
        if (!scan.visit(item, i, r[i], prefix)) return;
    }
}

// get_unique_values(values, ..., return_counts=True). A column of exact texts,
// or of exact numbers, is answered natively while the module's own
// get_unique_values is in place: numpy's sort of a million objects, one host
// comparison per step, costs several times the rest of the type inference
// (benchmarks/bench_whatis.py). Neither native road takes a NaN, so leaving
// out NaN changes nothing there.
py::object unique_with_counts(const py::object &values, bool exclude_nan, bool &distinct_texts) {
    // Cleared first so every return path leaves it defined; only a native answer over texts sets
    // it.
    distinct_texts = false;
    // The native road is taken only while the module's own get_unique_values is in place and
    // values is an exact ndarray; a replaced function is always called.
    py::object get_unique_values = moskin::rebind_get_unique_values.current();
    if (moskin::rebind_get_unique_values.is_own() &&
        Py_TYPE(values.ptr()) == reinterpret_cast<PyTypeObject *>(handles().ndarray.ptr())) {
        py::array a = py::reinterpret_borrow<py::array>(values);
        // An empty column, or one that is not a one-dimensional object array, goes to the host
        // function.
        if (a.ndim() == 1 && a.dtype().kind() == 'O' && a.shape(0) > 0) {
            const char *base = static_cast<const char *>(a.data());
            const Py_ssize_t stride = a.strides(0);
            auto item = [&](Py_ssize_t i) -> PyObject * {
                PyObject *o = *reinterpret_cast<PyObject *const *>(base + i * stride);
                return o ? o : Py_None;
            };
            std::vector<PyObject *> distinct;
            std::vector<int64_t> counts;
            // The first item picks the native counter; when fx::distinct_texts or
            // fx::distinct_numbers reports not found, the call falls through to the host function.
            const bool texts = PyUnicode_CheckExact(item(0));
            const bool found = texts ? fx::distinct_texts(a.shape(0), item, distinct, counts)
                                     : fx::distinct_numbers(a.shape(0), item, distinct, counts);
            if (found) {
                distinct_texts = texts;
                const Py_ssize_t k = static_cast<Py_ssize_t>(distinct.size());
                // A new object array of k slots; each slot takes its own new reference, and
                // Py_XSETREF releases whatever the slot held before, null or not.
                py::array uniques(py::dtype("O"), py::array::ShapeContainer{k});
                auto **slot = static_cast<PyObject **>(uniques.mutable_data());
                for (Py_ssize_t i = 0; i < k; ++i) {
                    Py_INCREF(distinct[i]);
                    Py_XSETREF(slot[i], distinct[i]);
                }
                // Counts are returned as int64, one per distinct value, in the same order as the
                // distinct values.
                py::array_t<int64_t> rows(k);
                std::copy(counts.begin(), counts.end(), rows.mutable_data());
                return py::make_tuple(uniques, rows);
            }
        }
    }
    // exclude_nan passes np.nan as the single excluded value; otherwise NaN stays a distinct
    // value.
    if (!exclude_nan) return get_unique_values(values, py::arg("return_counts") = true);
    return get_unique_values(values, py::arg("exclusion_list") = fx::list_of({handles().np_nan}),
                             py::arg("return_counts") = true);
}

// A naive date-time column in nanoseconds, the unit pandas 2 parses to: its
// distinct values then read alike whatever unit a release or a caller chose
// (tolist() gives counts of nanoseconds for datetime64[ns], date-time objects
// for coarser units). A column holding a date-time nanoseconds cannot count
// keeps its own unit.
py::object in_nanoseconds(const py::object &X) {
    // Numpy arrays: only a datetime64 of a unit other than ns is converted.
    if (py::isinstance<py::array>(X)) {
        py::array a = py::reinterpret_borrow<py::array>(X);
        py::dtype ns("M8[ns]");
        if (a.dtype().kind() != 'M' || fx::compare(a.dtype(), ns, Py_EQ)) return X;
        // numpy before 2.5 wraps around silently, 2.5 raises OverflowError: the column
        // is read in nanoseconds only when every date-time comes back from them as it was
        py::object converted;
        // An OverflowError means a date-time falls outside nanoseconds, so the column keeps its
        // unit; any other error propagates.
        try {
            converted = a.attr("astype")(ns);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OverflowError)) throw;
            return X;
        }
        // Round-trip test on the raw int64 views: a datetime64[s] cell in year 3000 wraps in
        // nanoseconds, comes back different, and the original is kept.
        py::object back = converted.attr("astype")(a.dtype());
        if (!fx::truthy(handles().numpy.attr("array_equal")(back.attr("view")("i8"), a.attr("view")("i8"))))
            return X;
        return converted;
    }
    if (!fx::isinstance(X, fx::forms::handles().pd_Series)) return X;
    py::object dtype = X.attr("dtype");
    // A pandas extension dtype is not a numpy dtype and is left as it is, as is any non-datetime
    // numpy dtype.
    if (!py::isinstance<py::dtype>(dtype) || py::reinterpret_borrow<py::dtype>(dtype).kind() != 'M') return X;
    py::object values = X.attr("to_numpy")();
    py::object converted = in_nanoseconds(values);
    // in_nanoseconds hands back its own argument when nothing changed, so identity here means the
    // Series needs no rebuilding.
    if (converted.is(values)) return X;
    // The rebuilt Series keeps the index and name, and copy=False avoids copying the converted
    // values.
    return fx::forms::handles().pd_Series(converted, py::arg("index") = X.attr("index"),
                                          py::arg("dtype") = converted.attr("dtype"), py::arg("name") = X.attr("name"),
                                          py::arg("copy") = false);
}

// Maps each type word text to its count, in word order, for the stats dictionary.
py::dict counts_dict(const long long (&c)[kWordCount]) {
    py::dict d;
    for (int w = 0; w < kWordCount; ++w) d[word(w)] = py::int_(c[w]);
    return d;
}

py::object numpy_whatis(py::object X, py::object reference, py::object stop_at_one_missing_value_flag,
                        py::object debug_arg, py::object use_dtype_str1_flag, py::object return_stats_flag) {
    // A data frame is refused before any other work.
    fx::forms::refuse_frame(X, "numpy_whatis", true);
    const bool debug = fx::truthy(debug_arg);
    double start = 0;
    if (debug) {
        // The column text is built only if debug logging is enabled, and shows at most
        // kLogRowLimit rows.
        Py_ssize_t limit = std::min(fx::shape(X, 0), kLogRowLimit);
        fx::log_lazy(fx::level::DEBUG, [&] {
            return "numpy_whatis(): Starting. Column: " + fx::utf8(fx::text(head(X, limit))) + "\n\n";
        });
        start = now();
    }
    // None, pd.NA and NaT are found by the null tests of the marker search and
    // of the distinct values, as NaN is: the column pays no pass to read them
    X = in_nanoseconds(moskin::plain_column(X));
    // numpy_flatten_column and the marker search read the first row; an empty
    // column has none, and simply holds no marker
    const bool empty = py::len(X) == 0;
    // The module's helper is looked up by name at call time; an empty column takes
    // numpy_remove_second_dim, since flattening reads the first row.
    X = fx::module_attr(empty ? "numpy_remove_second_dim" : "numpy_flatten_column")(X);
    // A fresh list per call, so markers appended during the search never collect in a shared
    // default.
    if (reference.is_none()) reference = py::list();
    std::string dtype = fx::utf8(fx::text(X.attr("dtype")));
    // Narrow floats are widened to the host float type, so the float64 road of run_scan reads
    // them.
    if (dtype == "float32" || dtype == "float16") X = X.attr("astype")(handles().float_type);

    py::object missing_mask, exist, non_missing, unique_counts;
    bool distinct_texts;  // the distinct values are pairwise different exact texts
    // The marker search runs only with a non-empty reference and a non-empty column; its result
    // must unpack to three items: the mask first, the found markers third.
    if (fx::truthy(reference) && !empty) {
        auto found = fx::unpack(moskin::rebind_missing_indicator.current()(
                                    X, reference,
                                    py::arg("stop_at_one_missing_value_flag") = stop_at_one_missing_value_flag,
                                    py::arg("debug") = debug_arg),
                                3);
        missing_mask = found[0];
        exist = found[2];
        // The mask is inverted with the host's ~ operator, so a boolean mask keeps exactly the
        // rows not marked missing.
        PyObject *keep = PyNumber_Invert(missing_mask.ptr());
        if (!keep) throw py::error_already_set();
        non_missing = X[py::reinterpret_steal<py::object>(keep)];
        unique_counts = unique_with_counts(non_missing, false, distinct_texts);
    } else {
        // Without a search, no row is missing: an all-false mask of one entry per row.
        missing_mask = handles().np_zeros(fx::shape(X, 0), py::arg("dtype") = handles().bool_type);
        exist = py::list();
        non_missing = X;
        // NaN is left out of the distinct values here, except for an empty column.
        unique_counts = unique_with_counts(X, !empty, distinct_texts);
    }
    auto uc = fx::unpack(unique_counts, 2);
    py::object uniques = uc[0], counts = uc[1];

    const Py_ssize_t n_rows = fx::shape(X, 0), n_non_missing = fx::shape(non_missing, 0);
    const Py_ssize_t n_unique = static_cast<Py_ssize_t>(py::len(uniques));
    // The scan starts knowing how many rows the marker search took out.
    Scan scan(reference, exist, static_cast<long long>(n_rows - n_non_missing));
    // A column with no non-missing row is missing by both words before any visit.
    if (n_non_missing == 0) scan.dtype_str = scan.dtype_str1 = kMissing;
    if (distinct_texts) scan.texts_are_distinct();
    // Compares the distinct count with the non-missing row count: equal means no value repeats.
    const bool unique_values_column_flag = n_unique == n_non_missing;
    const bool constant_column_flag = n_unique == 1 || scan.dtype_str == kMissing;

    double t = 0;
    if (debug) {
        fx::log_debug("numpy_whatis():Start finding dtype on" + std::to_string(n_unique) + " rows");
        t = now();
    }
    // run_scan must come before finish, which reads the counts the visits leave.
    run_scan(scan, uniques, counts, n_unique);
    if (debug)
        fx::log_debug("numpy_whatis():Ending finding dtype on" + std::to_string(n_unique) + " rows" +
                      "\nelapsed_time: numpy_isin_elapsed_end(s): " + seconds_since(t));
    scan.finish();

    const bool use_word1 = fx::truthy(use_dtype_str1_flag);
    // The decision word by default, or the running word when use_dtype_str1_flag is false.
    py::object type_word = word(use_word1 ? scan.dtype_str1 : scan.dtype_str);
    // The texts held as start markers join the missing values when the running word is used, or
    // when finish judged them markers.
    py::object missing_values =
        (!use_word1 || scan.start_missing_flag)
            ? fx::add(fx::add(exist, scan.start_missing), scan.weird)
            : fx::add(exist, scan.weird);

    const Py_ssize_t check_limit = std::min(n_unique, kDateCheckLimit);
    const Py_ssize_t row_limit = std::min(n_non_missing, kLogRowLimit);
    if (debug) {
        fx::log_debug("numpy_whatis():Starting checking datetime property  on" + std::to_string(check_limit) + " rows");
        t = now();
    }
    // the date flag is a side question, asked of every text column
    py::object is_date_text = fx::dates::quietly([&] {
        return fx::module_attr("FCplus").attr("is_column_string_in_datetime_format")(head(uniques, check_limit));
    });
    // A falsy test result is returned as it came; a truthy one becomes True only for a char text
    // or date running word.
    py::object datetime_column_flag =
        !fx::truthy(is_date_text)
            ? is_date_text
            : fx::pybool(scan.dtype_str == kCharStr || scan.dtype_str == kDateDatetime);
    if (debug) {
        fx::log_debug("numpy_whatis():Ending checking datetime property  on" + std::to_string(check_limit) +
                      " rows" + "\nelapsed_time(s): " + seconds_since(t));
        // neither property is computed: the texts time empty steps
        for (const char *what : {"monotonic", "contiguous"}) {
            t = now();
            fx::log_debug(std::string("numpy_whatis():Starting checking ") + what + " property  on " +
                          std::to_string(row_limit) + " rows");
            fx::log_debug(std::string("numpy_whatis():Ending checking ") + what + " property on " +
                          std::to_string(row_limit) + " rows" + "\nelapsed_time(s): " + seconds_since(t));
        }
        fx::log_debug("numpy_whatis():Ending_\nelapsed_time(s): " + seconds_since(start));
    }

    // Without stats, the answer is the pair of missing values and type word.
    if (!fx::truthy(return_stats_flag)) return py::make_tuple(missing_values, type_word);
    py::dict stats;
    stats["dtype_str"] = type_word;
    stats["missing_values"] = missing_values;
    stats["unique_values"] = uniques;
    stats["unique_values_counts"] = counts;
    stats["missing_mask"] = missing_mask;
    stats["dtypes_cnt"] = counts_dict(scan.cnt);
    stats["dtypes_weighted_cnt_dict"] = counts_dict(scan.wcnt);
    stats["weird_new_missing_values_list"] = scan.weird;
    stats["unique_values_column_flag"] = fx::pybool(unique_values_column_flag);
    stats["constant_column_flag"] = fx::pybool(constant_column_flag);
    stats["datetime_column_flag"] = datetime_column_flag;
    // Both order flags are always False here; the debug lines above time empty steps.
    stats["monotonic_column_flag"] = fx::pybool(false);
    stats["contiguous_column_flag"] = fx::pybool(false);
    return py::make_tuple(missing_values, type_word, stats);
}

// ---------------------------------------------------------------- category lists

bool own_isalnum(py::handle v) {
    // Exact str and numpy str take the native alphanumeric test; any other value must answer its
    // own isalnum method.
    if (Py_IS_TYPE(v.ptr(), &PyUnicode_Type) ||
        Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject *>(handles().np_str.ptr()))
        return fx::text_isalnum(v.ptr());
    return fx::truthy(v.attr("isalnum")());
}

py::object numpy_get_categories(py::object X, py::object cat_indices, py::object missing_values_list,
                                py::object categories_list2) {
    // A fresh list per call when none is given, so results never collect in a shared default.
    if (categories_list2.is_none()) categories_list2 = py::list();
    const bool one_column = fx::compare(X.attr("ndim"), py::int_(1), Py_EQ);
    // A one-dimensional X counts as a single column, index 0; otherwise the columns are counted
    // from shape[1].
    const Py_ssize_t n_columns = one_column ? 1 : fx::shape(X, 1);
    for (Py_ssize_t j = 0; j < n_columns; ++j) {
        // Only the indices listed in cat_indices are read; the others add nothing to the list.
        if (!fx::contains(cat_indices, py::int_(j))) continue;
        // The frame check runs per selected column, so an X with no selected column is never
        // refused.
        fx::forms::refuse_frame(X, "numpy_get_categories", false);
        py::object column = n_columns == 1 ? X : X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
        // The column goes through the current whatis binding with stats, for its markers, type
        // word and distinct values.
        auto r = fx::unpack(moskin::rebind_whatis.current()(column, missing_values_list,
                                                            py::arg("return_stats_flag") = true),
                            3);
        py::object markers = r[0], uniques = r[2]["unique_values"];
        // Only char-text columns are rewritten: a value that is null, a marker or alphanumeric is
        // kept, and any other value is replaced by compress_string's result.
        if (fx::compare(r[1], word(kCharStr), Py_EQ)) {
            py::object compress_string = moskin::rebind_compress_string.current();
            const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(uniques));
            for (Py_ssize_t i = 0; i < n; ++i) {
                py::object v = uniques[py::int_(i)];
                if (fx::is_null(v.ptr()) || fx::contains(markers, v) || own_isalnum(v)) continue;
                // Writes into the distinct-values array from the stats in place, before it is
                // turned into a list.
                uniques[py::int_(i)] = compress_string(v);
            }
        }
        // One list of distinct values is appended per selected column, in column order.
        categories_list2.attr("append")(uniques.attr("tolist")());
    }
    return categories_list2;
}

// ---------------------------------------------------------------- date-order tests

py::object parsed_dates_property(const py::object &column, const char *property) {
    // Parses the column quietly and reads the named pandas property of the result.
    try {
        return fx::dates::parses_quietly(moskin::plain_column(column)).attr(property);
    } catch (py::error_already_set &e) {
        // An exception of the family fx::is_exception_family accepts turns into False; any other
        // one propagates.
        if (!fx::is_exception_family(e)) throw;
        return fx::pybool(false);
    }
}
py::object numpy_is_column_monotonic_increasing(py::object column) {
    return parsed_dates_property(column, "is_monotonic_increasing");
}
py::object numpy_is_column_monotonic_decreasing(py::object column) {
    return parsed_dates_property(column, "is_monotonic_decreasing");
}

const char *const kWhatisDoc = R"doc(Infer the type word and the missing-value markers of one column.

Parameters
----------
X : numpy.ndarray
    The column, one-dimensional or of one column.
missing_values_reference_list : list, optional
    Known markers; a marker discovered in the column is appended to it.
stop_at_one_missing_value_flag : bool
    Stop the marker search at the first known marker that occurs.
debug : bool
    Log progress and timings at debug level.
use_dtype_str1_flag : bool
    Return the decision word (True) or the running word of the scan (False).
return_stats_flag : bool
    Also return the dictionary of column statistics.

Returns
-------
(missing_values, type_word) or (missing_values, type_word, stats)
)doc";

const char *const kCategoriesDoc =
    "Append the distinct values of each categorical column of X to categories_list2 and return it.";
const char *const kIncreasingDoc = "Whether the dates parsed from column are in rising order; False when they cannot be parsed.";
const char *const kDecreasingDoc = "Whether the dates parsed from column are in falling order; False when they cannot be parsed.";

}  // namespace

void register_type_inference(py::module_ &m) {
    // The texts are leaked so word() can hand out references to them for as long as the module
    // lives.
    for (int w = 0; w < kWordCount; ++w) word_texts[w] = fx::leak(py::str(kWordText[w]));

    // covered by tests/utils/moskin/test_type_inference.py
    fx::def_function(m, "numpy_whatis", fx::forms::reading_by_position(&numpy_whatis), kWhatisDoc, py::arg("X"),
                     py::arg("missing_values_reference_list") = py::none(),
                     py::arg("stop_at_one_missing_value_flag") = false, py::arg("debug") = false,
                     py::arg("use_dtype_str1_flag") = true, py::arg("return_stats_flag") = false);
    // covered by tests/utils/moskin/test_categories.py
    fx::def_function(m, "numpy_get_categories", &numpy_get_categories, kCategoriesDoc, py::arg("X"),
                     py::arg("cat_indices"), py::arg("missing_values_list"),
                     py::arg("categories_list2") = py::none());
    fx::def_function(m, "numpy_is_column_monotonic_increasing", &numpy_is_column_monotonic_increasing,
                     kIncreasingDoc, py::arg("column"));
    fx::def_function(m, "numpy_is_column_monotonic_decreasing", &numpy_is_column_monotonic_decreasing,
                     kDecreasingDoc, py::arg("column"));
}
