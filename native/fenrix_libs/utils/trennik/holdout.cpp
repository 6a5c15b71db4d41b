// fenrix_libs.utils.trennik -- the hold-out split
//
// Classification splits are stratified (or fairness-aware when fairness
// information is given) and retried with a doubled hold-out share until both
// parts hold at least two distinct labels. The row positions travel through
// the same split as the rows, so the hold-out positions come without a search.
#include "trennik.hpp"

namespace {

constexpr int kSeed = 33;
const char *const kClassificationTypes[] = {"classification", "binary", "multiclass"};
constexpr long kMinDistinctLabels = 2;
constexpr double kMaxRetriedShare = 0.5;  // no retry from a share at least this large
constexpr int kShareGrowth = 2;

// Fragments of scikit-learn's error for a hold-out part smaller than the number of classes.
constexpr const char *kSizeFragment = "test_size";
constexpr const char *kClassCountFragment = "should be greater or equal to the number of classes";

// A stratified split needs two members of every class. Whether a failed split
// failed for a smaller class is read from the counts: scikit-learn rewords its
// error from one release to the next. The log line gives the cause in the
// words of the releases that first served this split, whichever release ran.
constexpr long kMinClassMembers = 2;
constexpr const char *kSmallClass =
    "The least populated class in y has only 1 member, which is too few. The minimum number of "
    "groups for any class cannot be less than 2.";
// The fair split stratifies by groups of its own, which the counts of y do not
// show: its failure is known by the start scikit-learn's wordings share
// ("The least populated class in y has only", "... classes in y have only").
constexpr const char *kSmallGroupFragment = "The least populated class";

constexpr const char *kTooFewHoldoutRows =
    "The number of classes is greater than the number of rows reserved as holdout data. To resolve "
    "this, either increase the proportion of the holdout data, or increase the size of the data set.";
constexpr const char *kImbalanced = "Label distribution is too imbalanced to generate a holdout set";

constexpr const char *kDoc = R"(Hold-out split kept for backward compatibility with an earlier internal split.

Callers that define their own hold-out set do not need it.

For classification ("classification", "binary" or "multiclass") the split is
stratified by y, or made by pelko's fairness-aware split when fairness_info is
given; a class too small to stratify leads to one split without
stratification. While the training or the hold-out part holds fewer than two
distinct labels, the hold-out share is doubled and the split made again, up to
a share of 0.5. Any other learning type is split without stratification, and
without shuffling when time_ordered_data is true.

Parameters
----------
x : array or DataFrame
    Feature data, one row per sample.
y : array
    Labels, one per row of x.
learning_type : str
    "classification", "binary", "multiclass" or any other word (regression).
test_size : float or int
    Hold-out share: a fraction of the rows or a number of rows; must be
    positive.
random_state : int
    Seed of every split (33 by default).
fairness_info : dict, optional
    {"favorable_labels": list of favourable label values,
     "protected_attributes": list of protected-attribute descriptions, each
     naming a "feature" and a "reference_group"}.
return_only_holdout : bool
    Return the hold-out part only.
time_ordered_data : bool
    For regression, keep the row order (no shuffling).

Returns
-------
tuple
    (x_holdout, y_holdout, holdout_indices) when return_only_holdout is true,
    else (x_train, x_holdout, y_train, y_holdout, train_indices,
    holdout_indices); the indices are row positions in x.
)";


bool is_classification(py::handle learning_type) {
    for (const char *word : kClassificationTypes)
        if (fx::compare(learning_type, py::str(word), Py_EQ)) return true;
    return false;
}

py::object fair_split_function() {
    py::module_ util = py::module_::import("pelko.lib.qorrel.util");
    if (!py::hasattr(util, "fair_stratified_train_test_split"))
        fx::raise(PyExc_ImportError,
                  "cannot import name 'fair_stratified_train_test_split' from 'pelko.lib.qorrel.util'");
    return util.attr("fair_stratified_train_test_split");
}

// the distinct labels of a part cut from the caller's y, read as the stratification reads them
py::object distinct_count(py::handle labels) {
    return py::int_(py::len(fx::module_attr("np").attr("unique")(trennik::read_values(labels))));
}

// Whether some class of the stratification labels has fewer members than a
// stratified split needs. The classes are counted as scikit-learn counts them:
// the values of a one-dimensional y, the rows (as texts) of a two-dimensional one.
bool has_too_small_class(py::handle y) {
    py::object np = fx::module_attr("np");
    py::object labels = np.attr("asarray")(y);
    py::object counts;
    if (fx::compare(labels.attr("ndim"), py::int_(2), Py_EQ))
        counts = fx::item(np.attr("unique")(labels.attr("astype")(py::str("str")), py::arg("axis") = 0,
                                            py::arg("return_counts") = true),
                          py::int_(1));
    else
        counts = fx::item(np.attr("unique")(labels, py::arg("return_counts") = true), py::int_(1));
    if (!fx::truthy(counts.attr("size"))) return false;
    return fx::compare(counts.attr("min")(), py::int_(kMinClassMembers), Py_LT);
}

// The doubling loop needs a positive share to end.
void check_share(py::handle test_size) {
    if (fx::isinstance(test_size, trennik::handles().numbers_real) && !fx::compare(test_size, py::int_(0), Py_GT))
        fx::raise_with(PyExc_ValueError,
                       fx::cat("make_holdout_split: test_size must be a positive fraction or number of rows, got ",
                               fx::text_repr(test_size)));
}

py::object make_holdout_split(py::object x, py::object y, py::object learning_type,
                              py::object test_size, py::object random_state,
                              py::object fairness_info, py::object return_only_holdout,
                              py::object time_ordered_data) {
    py::object rows = py::module_::import("builtins").attr("range")(py::len(x));
    py::object split = fx::module_attr("train_test_split");
    std::vector<py::object> parts;
    if (is_classification(learning_type)) {
        check_share(test_size);
        // the labels as stratification and counting read them; the parts are cut from y itself
        py::object labels = trennik::read_values(y);
        for (;;) {
            try {
                py::object result;
                if (!fairness_info.is_none()) {
                    py::object fair_split = fair_split_function();
                    py::object favorable = fairness_info[py::str("favorable_labels")];
                    py::object protected_ = fairness_info[py::str("protected_attributes")];
                    result = fair_split(x, y, rows, py::arg("favorable_labels") = favorable,
                                        py::arg("protected_attributes") = protected_,
                                        py::arg("test_size") = test_size,
                                        py::arg("random_state") = random_state);
                } else {
                    result = split(x, y, rows, py::arg("test_size") = test_size,
                                   py::arg("random_state") = random_state, py::arg("stratify") = labels,
                                   py::arg("shuffle") = true);
                }
                parts = fx::unpack(result, 6);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_ValueError)) throw;
                // the error's text stays a host text: it may quote any code point
                if (fx::text_contains(e.value(), kSizeFragment) && fx::text_contains(e.value(), kClassCountFragment))
                    fx::raise_from(e, PyExc_ValueError, kTooFewHoldoutRows);
                const bool fair = !fairness_info.is_none();
                if (!has_too_small_class(labels) && !(fair && fx::text_contains(e.value(), kSmallGroupFragment))) throw;
                if (fair)
                    fx::log_obj(fx::level::WARNING,
                                fx::cat("make_holdout_split: a class is too small to stratify (", kSmallClass,
                                        "); the hold-out set is drawn without stratification, so the "
                                        "fairness information is not applied."));
                parts = fx::unpack(split(x, y, rows, py::arg("test_size") = test_size,
                                         py::arg("random_state") = random_state,
                                         py::arg("stratify") = py::none(), py::arg("shuffle") = true),
                                   6);
            }
            if (fx::compare(distinct_count(parts[2]), py::int_(kMinDistinctLabels - 1), Py_GT) &&
                fx::compare(distinct_count(parts[3]), py::int_(kMinDistinctLabels - 1), Py_GT))
                break;
            if (fx::compare(test_size, py::float_(kMaxRetriedShare), Py_GE))
                fx::raise(PyExc_ValueError, kImbalanced);
            PyObject *grown = PyNumber_Multiply(test_size.ptr(), py::int_(kShareGrowth).ptr());
            if (!grown) throw py::error_already_set();
            test_size = py::reinterpret_steal<py::object>(grown);
        }
    } else {
        parts = fx::unpack(split(x, y, rows, py::arg("test_size") = test_size,
                                 py::arg("random_state") = random_state,
                                 py::arg("shuffle") = !fx::truthy(time_ordered_data)),
                           6);
    }
    if (fx::truthy(return_only_holdout)) return py::make_tuple(parts[1], parts[3], parts[5]);
    return py::make_tuple(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]);
}

}  // namespace

void register_holdout(py::module_ &m) {
    // covered by tests/utils/trennik/test_holdout.py
    fx::def_function(
        m, "make_holdout_split", &make_holdout_split, kDoc, py::kw_only(), py::arg("x"),
        py::arg("y"), py::arg("learning_type"), py::arg("test_size"), py::arg("random_state") = kSeed,
        py::arg("fairness_info") = py::none(), py::arg("return_only_holdout") = true,
        py::arg("time_ordered_data") = false,
        fx::annotate{{"x", "array"},
                     {"y", "array"},
                     {"learning_type", "str"},
                     {"test_size", "float"},
                     {"random_state", "int"},
                     {"fairness_info", "Dict[str, list]"},
                     {"return_only_holdout", "bool"},
                     {"time_ordered_data", "bool"},
                     {"return", "Union[Tuple[array, array, array], Tuple[array, array, array, array, "
                                "array, array]]"}});
}
