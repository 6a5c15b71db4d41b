// fenrix_libs.utils.pithar -- row sampling
//
// A draw is one train_test_split over the data and the row positions together:
// its test part is the sample, and the positions that come back name its rows.
#include <fx/fx.hpp>
#include <fx/forms.hpp>
#include <fx/unpack.hpp>

namespace py = pybind11;

namespace {

// Borrowed handles to numpy, numbers and scikit-learn objects, shared by `sample`, `is_integer`
// and `check_size`, so none of them looks a name up per call.
struct Handles {
    py::handle np_arange, np_integer, numbers_Integral, train_test_split;
};
// The single `Handles` lives as a function-local static; its fields stay empty until
// `FX_MODULE(pithar)` assigns them, so none of the functions below may run before the module's
// init.
Handles &handles() { static Handles h; return h; }  // filled in the module's init

// Default `random_state` of both exported functions; the same seed on the same data gives the same
// draw, and so the same returned positions.
constexpr int kSeed = 33;
// `numpy_sample_rows` stratifies only when `learning_type` compares equal to this text; any other
// value, including "binary", draws without stratification.
constexpr const char *kStratifiedLearningType = "classification";
// Words of scikit-learn's stratification failures that a plain draw answers:
// a class with a single member, or a size that leaves a class no room.
constexpr const char *kRetryWords[] = {"member", "infinity"};

// Docstring of `sample`, handed to `fx::def_function` at registration.
constexpr const char *kSampleDoc = R"(Performs sampling of data matrix X based on labels y using stratified sampling and shuffling options.

The sample is the test part of scikit-learn's train_test_split over X, y and
the row positions of X, so the positions returned name the sampled rows.

Parameters
----------
X : pandas.DataFrame or numpy.ndarray
    Data matrix, one row per sample.
y : pandas.DataFrame or numpy.ndarray, optional
    Labels, one per row of X. None when there are no labels.
test_size : int or float, optional
    Size of the sample: a fraction of the rows (0 < test_size < 1) or a number
    of rows (0 < test_size < number of rows). None returns the data undrawn.
random_state : int, optional
    Seed of the draw (33 by default).
shuffle : bool, optional
    Whether rows are shuffled before the draw when y is None; with labels the
    rows are always shuffled.
stratify_flag : bool, optional
    Keep the class proportions of y in the sample. When a stratified draw
    fails because a class is too small, the draw is made without
    stratification.

Returns
-------
tuple
    (X sample, y sample, indices) when y is given, (X sample, indices)
    otherwise; indices are the row positions of the sampled rows in X.
)";

// Docstring of `numpy_sample_rows`, handed to `fx::def_function` at registration.
constexpr const char *kSampleRowsDoc = R"(Performs sampling of data matrix X based on labels y.

Samples only for a positive size, and stratifies only for classification.

Parameters
----------
X : pandas.DataFrame or numpy.ndarray
    Data matrix, one row per sample.
y : pandas.DataFrame or numpy.ndarray
    Labels, one per row of X.
train_sample_rows_test_size : int or float or None
    Size of the sample, as for `sample`; None, 0 or a negative size draws
    nothing.
learning_type : str
    "classification" stratifies the draw by y; any other word does not.
random_state : int, optional
    Seed of the draw (33 by default).
return_sampled_indices : bool
    Also return the row positions of the sample.

Returns
-------
tuple
    (X, y, sampled_indices) when return_sampled_indices is true, else (X, y).
    Without a draw, X and y are returned as given and sampled_indices is the
    list 0 ... n - 1 over the rows of y.
)";

// 0 < value < upper, evaluated as the host evaluates a chained comparison
bool strictly_between(py::handle value, py::handle upper) {
    // Both tests are host rich comparisons, so numpy scalars and frames' counts compare as they
    // would in the host; the second runs only when the first holds. Example: value 0.2, upper 1.0
    // gives true; value 1.0 or 0 gives false, since both bounds are excluded.
    return fx::compare(py::int_(0), value, Py_LT) && fx::compare(value, upper, Py_LT);
}

// Accepts host ints, numpy integer scalars, and anything registered as `numbers.Integral`; other
// types fall through to false.
bool is_integer(py::handle v) {
    if (PyLong_Check(v.ptr())) return true;  // booleans too
    return fx::isinstance(v, handles().np_integer) || fx::isinstance(v, handles().numbers_Integral);
}

// Prefix shared by both size errors, naming the type of `test_size` as the host prints it.
std::string size_head(py::handle test_size) {
    return "Parameter 'test_size' is of type: " + fx::utf8(fx::text(py::type::handle_of(test_size)));
}

// Floats must be a fraction strictly inside (0, 1) and integers a count strictly inside (0, number
// of rows); a value of any other type is left for `train_test_split` to judge.
void check_size(py::handle test_size, py::handle num_rows) {
    // numpy's float64 is a float; its float32 is not, and goes to the splitter unchecked
    if (PyFloat_Check(test_size.ptr()) && !strictly_between(test_size, py::float_(1.0)))
        fx::raise(PyExc_ValueError, size_head(test_size) +
                                        ".It should be between 0 and 1. Its current value is: " +
                                        fx::utf8(fx::text(test_size)));
    // Example: with 100 rows, 100 fails because the upper bound is excluded, while 99 passes. A
    // boolean counts as an integer here, so True is checked as 1.
    if (is_integer(test_size) && !strictly_between(test_size, num_rows))
        fx::raise(PyExc_ValueError,
                  size_head(test_size) +
                      ".It should be between 0 and maximum number of 'X' rows. Its current value is: " +
                      fx::utf8(fx::text(test_size)) + ". Maximum number of rows is: " + fx::utf8(fx::text(num_rows)));
}

// True as soon as the error's text contains any of `kRetryWords`; this decides whether a failed
// stratified draw gets a second, plain draw.
bool names_small_class(const py::error_already_set &e) {
    for (const char *word : kRetryWords)
        if (fx::text_contains(e.value(), word)) return true;
    return false;
}

// Draws the sample as the test part of one `train_test_split`, checking the size first. The row
// positions are split alongside the data, so the returned positions name the drawn rows.
py::object sample(py::object X, py::object y, py::object test_size, py::object random_state,
                  py::object shuffle, py::object stratify_flag) {
    // Rows are counted along the first axis, which works for both a DataFrame and an ndarray.
    py::object num_rows = X.attr("shape")[py::int_(0)];
    // Positions 0 … n-1 that ride through the split with the rows; undrawn, they are returned
    // whole.
    py::object indices = handles().np_arange(num_rows);
    // With no size, no draw is made and X, y and all positions come back unchanged.
    if (!test_size.is_none()) {
        check_size(test_size, num_rows);
        // Without labels, two arrays are split, so four parts come back, and the caller's
        // `shuffle` is honoured.
        if (y.is_none()) {
            std::vector<py::object> parts =
                fx::unpack(handles().train_test_split(X, indices, py::arg("test_size") = test_size,
                                              py::arg("random_state") = random_state,
                                              py::arg("shuffle") = shuffle),
                           4);
            // The parts are ordered X_train, X_test, positions_train, positions_test; only the
            // test halves are kept.
            X = parts[1];
            indices = parts[3];
        } else {
            // The flag is read by truthiness, so any host value may stand for it.
            bool stratify = fx::truthy(stratify_flag);
            // the labels stratify as their plain form does (fx/forms.hpp: None and
            // pd.NA as NaN, numpy and pandas texts as object texts); the sample is
            // cut from y itself
            py::object labels = stratify ? fx::forms::plain_gaps(y) : py::none();
            // Three arrays are split, giving six parts. `shuffle` is fixed to true here, so the
            // caller's `shuffle` has effect only when y is `None`.
            auto draw = [&](bool stratified) {
                return fx::unpack(handles().train_test_split(
                                      X, y, indices, py::arg("test_size") = test_size,
                                      py::arg("random_state") = random_state,
                                      py::arg("shuffle") = true,
                                      py::arg("stratify") = stratified ? labels : py::none()),
                                  6);
            };
            std::vector<py::object> parts;
            try {
                parts = draw(stratify);
            } catch (py::error_already_set &e) {
                // A failed draw never passes for a sample: only a too-small class
                // under stratification is answered, by a plain draw.
                if (!fx::is_exception_family(e) || !stratify || !names_small_class(e)) throw;
                // The retry keeps the same size and seed and drops only the stratification.
                parts = draw(false);
            }
            // The six parts are X_train, X_test, y_train, y_test, positions_train, positions_test;
            // the test halves form the sample.
            X = parts[1];
            y = parts[3];
            indices = parts[5];
        }
    }
    // The tuple's length follows y: three parts with labels, two without.
    if (!y.is_none()) return py::make_tuple(X, y, indices);
    return py::make_tuple(X, indices);
}

// Chooses between the native `sample` and whatever the module attribute `sample` is currently
// bound to; the name matches the one given to `fx::declare_rebindable` at init.
fx::Rebindable rebind_sample{"sample"};

// Draws only for a positive size, turning `learning_type` into the stratify flag, and otherwise
// hands the data back untouched together with every row position.
py::object numpy_sample_rows(py::object X, py::object y, py::object train_sample_rows_test_size,
                             py::object learning_type, py::object random_state,
                             py::object return_sampled_indices) {
    py::object sampled_indices;
    py::object size = train_sample_rows_test_size;
    // Example: a size of None, 0 or -3 skips the draw; 0.1 or 50 draws.
    if (!size.is_none() && fx::compare(py::int_(0), size, Py_LT)) {
        // The result is a host object, not a C++ bool; `sample` later reads it by truthiness.
        py::object stratify = fx::rich_compare(learning_type, py::str(kStratifiedLearningType), Py_EQ);
        // The native path passes `shuffle` true explicitly; the rebound path passes keywords only,
        // so its `shuffle` takes that function's own default. Either result must unpack into
        // exactly three parts.
        std::vector<py::object> parts = fx::unpack(
            rebind_sample.is_own()
                ? sample(X, y, size, random_state, py::bool_(true), stratify)
                : rebind_sample.current()(py::arg("X") = X, py::arg("y") = y, py::arg("test_size") = size,
                                          py::arg("random_state") = random_state,
                                          py::arg("stratify_flag") = stratify),
            3);
        X = parts[0];
        y = parts[1];
        sampled_indices = parts[2];
    } else {
        // Without a draw, the positions are the plain list 0 … n-1, with n counted from y's first
        // axis rather than X's.
        sampled_indices = fx::range_list(fx::shape(y, 0));
    }
    if (fx::truthy(return_sampled_indices)) return py::make_tuple(X, y, sampled_indices);
    return py::make_tuple(X, y);
}

}  // namespace

// Fills the handles before registering anything, because every registered function reads them.
FX_MODULE(pithar, m) {
    fx::init_module(m);
    Handles &h = handles();
    // `numbers`, `Optional`, `Union`, `np` and `pd` are bound on the module so that the names used
    // in the annotation texts below resolve there.
    m.attr("numbers") = py::module_::import("numbers");
    py::module_ typing = py::module_::import("typing");
    m.attr("Optional") = typing.attr("Optional");
    m.attr("Union") = typing.attr("Union");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    // The handle at 206 is read from this module attribute once, at init, so later rebinding of
    // the attribute does not change what `sample` calls.
    m.attr("train_test_split") = py::module_::import("sklearn.model_selection").attr("train_test_split");
    m.attr("__all__") = fx::list_of({py::str("sample"), py::str("numpy_sample_rows")});

    h.np_arange = fx::import_attr("numpy", "arange");
    h.np_integer = fx::import_attr("numpy", "integer");
    h.numbers_Integral = fx::import_attr("numbers", "Integral");
    h.train_test_split = fx::leak(m.attr("train_test_split"));

    // covered by tests/utils/pithar/test_sampling.py
    fx::def_function(m, "sample", &sample, kSampleDoc, py::arg("X"), py::arg("y") = py::none(),
                     py::arg("test_size") = py::none(), py::arg("random_state") = kSeed,
                     py::arg("shuffle") = true, py::arg("stratify_flag") = true,
                     fx::annotate{{"X", "Union[pd.DataFrame, np.array]"},
                                  {"y", "Optional[Union[pd.DataFrame, np.array]]"},
                                  {"test_size", "Optional[Union[int, float]]"},
                                  {"random_state", "Optional[int]"},
                                  {"shuffle", "Optional[bool]"},
                                  {"stratify_flag", "Optional[bool]"}});
    fx::def_function(m, "numpy_sample_rows", &numpy_sample_rows, kSampleRowsDoc, py::arg("X"),
                     py::arg("y"), py::arg("train_sample_rows_test_size"), py::arg("learning_type"),
                     py::arg("random_state") = kSeed, py::arg("return_sampled_indices") = true,
                     fx::annotate{{"X", "Union[pd.DataFrame, np.array]"},
                                  {"y", "Optional[Union[pd.DataFrame, np.array]]"},
                                  {"train_sample_rows_test_size", "Optional[Union[int, float]]"},
                                  {"learning_type", "str"},
                                  {"random_state", "Optional[int]"},
                                  {"return_sampled_indices", "bool"}});
    // Marks `sample` as rebindable; `rebind_sample` checks this binding on every call from
    // `numpy_sample_rows`.
    fx::declare_rebindable(m, {"sample"});
}
