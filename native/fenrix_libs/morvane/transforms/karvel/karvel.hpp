// fenrix_libs.morvane.transforms.karvel -- declarations shared by the module's topic files
#pragma once
#include <fx/fx.hpp>
#include <fx/forms.hpp>

#include <functional>
#include <map>
#include <tuple>
#include <string>
#include <vector>

namespace py = pybind11;

// Topics, in the module's source order.
void register_globals(py::module_ &m);        // imports, JSON_ constants, logger
void register_data_utils(py::module_ &m);   // resolve_basic_datatypes, DataUtils
void register_descriptors(py::module_ &m);  // the candidate-space descriptors
void register_dataset(py::module_ &m);      // DatasetS
void register_feature_selection(py::module_ &m);    // MakeDFReady, QV1, QV2, FS3
void register_proxies(py::module_ &m);      // Tproxy, TNoOp
void register_ux1(py::module_ &m);          // UX1
void register_ux2(py::module_ &m);          // UX2
void register_analyser(py::module_ &m);     // VEXO
void register_ngor(py::module_ &m);         // NGor
void register_uy1(py::module_ &m);          // UY1
void register_tb2(py::module_ &m);          // TB2
void register_uxm(py::module_ &m);          // UXM
void register_catalogue(py::module_ &m);    // TransformBase
void register_pool(py::module_ &m);         // process-pool workers (private)

namespace kv {

// Handles fetched once in module.cpp before the topic files register (leaked
// on purpose, see fx/runtime.hpp).
struct Handles {
    py::handle numpy;  // its errstate is read at call time
    py::handle np_ndarray, np_bool, np_concatenate, np_expand_dims, np_may_share_memory,
        np_isnan, np_isinf, np_any, np_dot, np_float64, np_geterr, np_ufunc;
    py::handle np_multiply, np_add, np_subtract, np_true_divide;  // the ufuncs UX2 computes natively
    py::handle pd_DataFrame, pd_concat, pd_Categorical, pd_CategoricalDtype;
    // pandas before 3 downcasts object columns in `replace` unless an option says
    // not to; pandas 3 never does, and deprecates the option and `copy=` keywords
    bool pandas_before_3 = false;
    py::handle builtins_super, builtins_sorted, inspect_isclass;
    py::handle MorvaneTransformer;
    py::handle all_rows;  // slice(None)
    py::handle neg_inf;   // float('-inf')
    // DataUtils.get_unique_column_name as registered: set by register_data_utils,
    // which creates the class
    py::handle native_unique_name;
    py::handle native_basic_types, native_json_for_name;  // DataUtils.get_basic_types, get_json_for_name
    // Texts met on every transform call, made once and interned (a name given as
    // a C string is a new text to make and hash at each lookup): attribute names,
    // the keys and value of a new column's description, the pieces of its name.
    struct Texts {
        py::handle fun, tgraph, apply_all, name, colids_, colid_pairs_, col_names_, col_as_json_objects_,
            new_column_names_, new_column_dtypes_, new_column_as_json_objects_, exec_tr, multiprocessing,
            nin, nout, resolve_dtypes, get_unique_column_name, safe_computed_columns, dunder_name;
        py::handle function_name, parameter, type, function, feature_name, feature;  // description keys and types
        py::handle open, close, pair_joint;                    // "(", ")", "__"
    } text;
};
inline Handles &handles() { static Handles h; return h; }

// The JSON keys and values of column descriptions.
inline const char *const kFunctionName = "functionName";
inline const char *const kParameter = "parameter";
inline const char *const kType = "type";
inline const char *const kFeature = "feature";
inline const char *const kFunction = "function";
inline const char *const kFeatureName = "featureName";

// ================================================================ host_ops.cpp
// Small host operations, module helpers, constructor conventions.

// ---------------------------------------------------------------- small host operations
// The general ones (fx::item, fx::column, fx::contains, fx::shape, fx::uuid_text)
// are called directly.
py::object call_super_init(py::handle cls, py::handle self);
py::object columns(py::handle X, py::handle ids);         // X[:, list(ids)]
bool is_ndarray(py::handle o);
// X as the transforms read it (fx::forms::read_gaps): numpy texts as object arrays, a
// frame as its values, an object array's None and pd.NA as NaN, and an object
// array of numbers and missing values (what to_numpy gives of a frame of
// nullable numbers) as the float64 array its plain columns make. Anything else,
// and what is plain already, is returned as it is.
py::object plain_array(py::handle X);
// A frame's columns read by the rule (fx::forms::plain_frame); any other X by plain_array.
py::object plain_table(py::handle X);
std::string type_name(py::handle o);                      // type(o).__name__
py::object add_trailing_axis(py::handle a);               // np.expand_dims(a, axis=1)
// The result of a user function, made safe to clean in place: a result that may
// share memory with the input array (an identity function, np.real of a real
// array, a transform returning its input) is copied, so cleaning never writes
// into the caller's data.
py::object detach_from(py::object result, py::handle X);

// ---------------------------------------------------------------- module helpers read at call time
py::object data_utils();                                  // module attribute DataUtils
py::object clean(py::handle col);                         // DataUtils.replace_nan_and_inf(col)
py::list resolve_basic_datatypes(py::object datatypes);  // the native resolve_basic_datatypes
py::object resolve_datatypes(py::handle words);           // resolve_basic_datatypes(words), rebindable
py::object json_for_name(py::handle name);                // DataUtils.get_json_for_name(name)
py::dict function_description(py::handle function_name, py::list params);
py::dict feature_description(py::handle name);            // the native get_json_for_name

// ---------------------------------------------------------------- constructor conventions
// Each argument is stored unchanged under its own name.
// The base constructor, then col_names, col_dtypes and col_as_json_objects.
void init_with_column_lists(py::handle cls, py::handle self, py::object col_names, py::object col_dtypes,
                            py::object col_as_json_objects);
py::object name_or(py::object name, py::handle named);  // name, or named.__name__ when name is None
py::object or_new_list(py::object value);               // value, or a new empty list when it is None
// uid = prefix + str(name) + "_" + uuid text; long_name = uid
void set_identity(py::handle self, const char *prefix, py::handle name);

// ================================================================ qualifying.cpp
// The qualifying-column test.

// Whether a constraint result rejects the column: False of any boolean type.
bool rejects(py::handle result);
// The qualifying-column test over `fcs`, with the constraint cache of `tgraph`.
bool all_fc_satisfied(py::handle tgraph, py::handle fcs, py::handle dfc, py::handle col_name);
// A class's own constraint test (the function object of its method), which reads
// the constraints stored under `constraints`: a pass calls it without the host's
// method call while the method is still that function.
void register_constraint_test(py::handle function, const char *constraints);

// The dtype names a word list expands to, computed on first use in a pass.
class DtypeNames {
  public:
    DtypeNames(py::object words, bool expand) : words_(std::move(words)), expand_(expand) {}
    bool contains(py::handle dtype_text);

  private:
    py::object words_, names_;
    bool expand_, ready_ = false;
};

class FitMemo;

// One pass of the qualifying-column test for one argument over the columns of
// an array: column i qualifies when the text of col_dtypes[i] is an accepted
// dtype name and then the transform's constraint test holds for column i under
// its name, `test(column, name)`, or `test(fcs, column, name)` when the
// argument's constraints `fcs` are given. The name is read only for a column
// whose dtype passes.
class QualifyingPass {
  public:
    QualifyingPass(py::object df, py::object col_names, py::object col_dtypes, DtypeNames accepted,
                   py::object test, py::object fcs = py::object());
    // Column i is named by col_names[len(col_names) - width + i] instead of col_names[i].
    bool names_end_aligned = false;
    // Debug lines written before an unreadable dtype entry is raised again.
    std::function<void(Py_ssize_t)> on_unreadable_dtype;

    Py_ssize_t width() const { return width_; }
    bool qualifies(Py_ssize_t i);
    py::list all();  // the qualifying column indices, ascending

  private:
    bool qualifies_now(Py_ssize_t i);
    bool memoized(FitMemo *memo, Py_ssize_t i);  // the answer through the open memo
    Py_ssize_t name_at(Py_ssize_t i) const;
    bool kept_ = false;  // the pass's objects are held by the open memo
    std::vector<signed char> answered_;  // this pass's answers from the open memo: -1 not yet
    py::object df_, col_names_, col_dtypes_;
    Py_ssize_t width_;
    DtypeNames accepted_;
    py::object test_, fcs_;
};

// Within one fit without a transform graph, the answer of each column's
// qualifying test is computed once and reused by the later passes over the
// same columns (the candidates of a pair transform test every second column
// once per first column). The predicates are pure, so the answers are those
// the repeated calls would give. Open for the duration of a fit; with a
// graph, the graph's own cache answers as before.
class FitMemo {
  public:
    explicit FitMemo(py::handle self);
    ~FitMemo();
    FitMemo(const FitMemo &) = delete;
    FitMemo &operator=(const FitMemo &) = delete;

    struct Key {
        PyObject *func, *owner, *fcs, *df, *names, *dtypes;
        Py_ssize_t i, name_at;  // the column, and the entry of col_names naming it
        bool operator<(const Key &o) const {
            return std::tie(func, owner, fcs, df, names, dtypes, i, name_at) <
                   std::tie(o.func, o.owner, o.fcs, o.df, o.names, o.dtypes, o.i, o.name_at);
        }
    };
    static FitMemo *current();  // the innermost open memo, or nullptr
    std::map<Key, bool> answers;
    // Each constraint's result per column of an array, shared by every test
    // that asks it (the same predicate guards both arguments of a pair
    // transform): (predicate, array, column) -> result.
    std::map<std::tuple<PyObject *, PyObject *, Py_ssize_t>, py::object> results;
    // The text of each dtype entry (most columns share one dtype object).
    std::map<PyObject *, py::object> texts;
    std::vector<py::object> keep;  // the keyed objects, held so that no address is reused

  private:
    FitMemo *previous_;
    bool active_;
};

// ================================================================ fit_flow.cpp
// The fit flow and single-column mode.

// A fit takes these steps in turn: the column lists, the capped candidates,
// then the chosen columns.

// The column lists: col_names, col_dtypes and col_as_json_objects default to the
// stored ones (descriptions made from the names when none are stored) and are
// written back.
struct ColumnLists {
    py::object names, dtypes, jsons;
};
ColumnLists fit_column_lists(py::handle self, py::object col_names, py::object col_dtypes,
                             py::object col_as_json_objects);

// The transform graph's cap on the candidates of one transform; None without a graph.
py::object candidate_cap(py::handle self);

// The capped candidates: the descriptor is built (always), `attr` is set to
// None, and the candidates the cap keeps are returned: None when no cap
// applies, and the caller then enumerates.
py::object fit_capped_candidates(py::handle self, py::handle X, const ColumnLists &lists, const char *attr);

// The chosen columns of a one-column transform: colids_ becomes the capped or
// enumerated qualifying columns or, in single-column mode, [0].
// False when single-column mode refuses X (its warning is logged).
bool fit_colids(py::handle self, py::handle X, const ColumnLists &lists);

// The warnings of single-column mode, each followed by the transform's name.
bool single_column_fit_refused(py::handle self, py::handle X);
bool single_column_transform_refused(py::handle self, py::handle X);

// ================================================================ pool/run_candidates.cpp
// Candidates run in turn, in a process pool, or preallocated. The pool's own
// concerns (its memory file, reports, watch over workers, fork server) are
// declared in pool/pool.hpp.

// Runs self.exec_tr(arg, X) for every arg, in a process pool when the transform
// graph asks for one, and returns the results in the order of `args`.
py::list run_candidates(py::handle self, py::handle X, py::handle n_jobs, const py::list &args);

// The pool-worker entry points (module-private functions).
// share: the call's shared file or None; errstate: the numpy error state of the
// tasks, (modes, recorded), or None; interrupts: what the worker does with
// SIGINT (the caller's SIG_IGN or SIG_DFL, else None: it takes none)
py::object pool_init(py::object transform, py::object X, py::object share, py::object errstate,
                     py::object interrupts);
py::object pool_load(py::object payload, py::object errstate,
                     py::object interrupts);  // (transform, X) pickled, or laid out in the shared file
// One task: a chunk of candidate arguments run in order, and a list of their
// results, each as it is, (0, result, reports), or placed in the shared file,
// (1, pickle, places, reports); reports: what the candidate's work reported.
py::object pool_task(py::object args);
// Run in a child just forked (an at-fork hook): the state of its parent's calls dropped.
py::object pool_forked();
// The SIGINT handler while a pool call runs in the main thread: the signal is
// recorded, and the caller's handler run for it at the call's next safe point.
py::object pool_interrupted(py::object signum, py::object frame);

// Whether a transform may write its one preallocated result: `self` is exactly
// `cls` (a subclass may redefine any step), runs without the process pool, and
// its class still holds the exec_tr registered for it.
bool own_sequential_transform(py::handle self, py::handle cls, py::handle own_exec_tr);
// The column index `v` (an exact int in [0, width)) as a C++ integer; false
// otherwise, and the plain way then raises what it raises.
bool column_index(PyObject *v, Py_ssize_t width, Py_ssize_t &out);
// numpy's floating-point flags of one ufunc call: divide 1, over 2, under 4, invalid 8.
enum FpFlag : int { kFpDivide = 1, kFpOver = 2, kFpUnder = 4, kFpInvalid = 8 };
// Whether a preallocated result computed under the recorded flags of each new
// column may stand, given the caller's error state `state` (np.geterr()): every
// category a column raised is "ignore" or "warn". When it may, the warnings are
// issued as the plain way's one ufunc call per column issues them: column by
// column, in numpy's category order, "... encountered in <ufunc name>". A
// warning that the filters make an error propagates, as it would there.
bool report_as_numpy(const py::dict &state, const std::vector<int> &column_flags, py::handle ufunc);

// ================================================================ new_columns.cpp
// The columns a transform call adds.

// The columns one transform call adds: unique names, dtypes and descriptions.
// A proposed name gets "-" and a random digit while it is taken by a source
// name or an earlier new name of the same call.
class NewColumns {
  public:
    // `sources_first`: the list handed to a replaced get_unique_column_name holds
    // the source names before the new ones (else after).
    NewColumns(py::object source_names, bool sources_first);
    // Names the next new column; `describe` then records its dtype and description.
    py::object name(py::handle proposed);
    void describe(py::handle dtype, py::object description);
    // The outputs of one candidate's result array `a`, cleaned: a single output
    // (one dimension, or one column) is named function_name(inner) and appended
    // to `blocks` with a trailing axis when it has one dimension; output j of
    // several is named function_name_j(inner) and appended as rows x 1.
    // `description(j, stem)` describes output j (-1 for a single output) whose
    // name begins with `stem`.
    void add_outputs(py::list &blocks, py::object a, py::handle function_name, py::handle inner,
                     const std::function<py::object(Py_ssize_t, py::handle)> &description);

    const py::list &names() const { return names_; }
    const py::list &dtypes() const { return dtypes_; }
    const py::list &descriptions() const { return descriptions_; }
    // new_column_names_, new_column_dtypes_ and new_column_as_json_objects_, in this order
    void store(py::handle self) const;

  private:
    py::object sources_;
    py::list names_, dtypes_, descriptions_;
    bool sources_first_;
    bool fast_ = false;
    py::set taken_;
};

// A candidate's result as an array, by the name of its type: a sparse matrix
// densified, a frame by its values, a series as one column, a tuple of series
// as its first two side by side. With `join_tuples`, a tuple that does not
// begin with a series has its elements joined side by side, each made
// two-dimensional; without, every tuple is taken as one of series.
py::object result_as_array(py::object r, bool join_tuples);

// name + "(" + str(inner) + ")" with the host's operators
py::object call_name(py::handle name, py::handle inner);

// ================================================================ transform_class.cpp
// The class builder of the feature transforms.

// A feature transform class: a MorvaneTransformer built with fx::ClassBuilder,
// whose shared methods are defined with their shared signatures, in the order
// the calls are made. Each class file keeps only its own behaviour.
class TransformClass {
  public:
    TransformClass(py::module_ &m, const char *name, const char *doc);

    // A method of the class's own, as fx::ClassBuilder::def and def_static do.
    template <typename F, typename... Extra> TransformClass &def(const char *name, F &&f, const Extra &...extra) {
        builder_.def(name, std::forward<F>(f), extra...);
        return *this;
    }
    template <typename F, typename... Extra>
    TransformClass &def_static(const char *name, F &&f, const Extra &...extra) {
        builder_.def_static(name, std::forward<F>(f), extra...);
        return *this;
    }
    // __init__(self, <own>..., tgraph=None, apply_all=True, col_names=None, col_dtypes=None,
    //          col_as_json_objects=None)
    template <typename F, typename... Own> TransformClass &init(F &&f, const Own &...own) {
        builder_.def("__init__", std::forward<F>(f), py::arg("self"), own..., py::arg("tgraph") = py::none(),
                     py::arg("apply_all") = true, py::arg("col_names") = py::none(),
                     py::arg("col_dtypes") = py::none(), py::arg("col_as_json_objects") = py::none());
        return *this;
    }
    // transform(self, X, n_jobs=1, return_new_cols_only=False)
    template <typename F> TransformClass &transform(F &&f) {
        builder_.def("transform", std::forward<F>(f), py::arg("self"), py::arg("X"), py::arg("n_jobs") = 1,
                     py::arg("return_new_cols_only") = false);
        return *this;
    }
    // get_candidates_space_descriptor(self, df, col_names, col_dtypes)
    template <typename F> TransformClass &descriptor(F &&f) {
        builder_.def("get_candidates_space_descriptor", std::forward<F>(f), py::arg("self"), py::arg("df"),
                     py::arg("col_names"), py::arg("col_dtypes"));
        return *this;
    }
    // get_candidates(self, df, col_names, col_dtypes)
    template <typename F> TransformClass &candidates(F &&f) {
        builder_.def("get_candidates", std::forward<F>(f), py::arg("self"), py::arg("df"), py::arg("col_names"),
                     py::arg("col_dtypes"));
        return *this;
    }
    // namestr(self, obj, namespace)
    TransformClass &namestr();
    // fit(self, X, y, col_names=None, col_dtypes=None, col_as_json_objects=None)
    template <typename F> TransformClass &fit(F &&f) {
        builder_.def("fit", std::forward<F>(f), py::arg("self"), py::arg("X"), py::arg("y"),
                     py::arg("col_names") = py::none(), py::arg("col_dtypes") = py::none(),
                     py::arg("col_as_json_objects") = py::none());
        return *this;
    }
    // `method`(self, dfc, <name_arg>): the qualifying-column test over the
    // constraints stored under `constraints`, with the transform graph's cache.
    TransformClass &constraint_test(const char *method, const char *constraints, const char *name_arg);
    // exec_tr(self, <index_arg>, df_)
    template <typename F> TransformClass &exec_tr(F &&f, const char *index_arg) {
        builder_.def("exec_tr", std::forward<F>(f), py::arg("self"), py::arg(index_arg), py::arg("df_"));
        return *this;
    }
    // scikit-learn's tags of the class (fx::Tags)
    TransformClass &tags(const fx::Tags &t) {
        builder_.tags(t);
        return *this;
    }
    // Creates the class and publishes it as an attribute of the module.
    py::object finish();

  private:
    fx::ClassBuilder builder_;
    std::vector<std::pair<std::string, const char *>> constraint_tests_;  // (method, constraints)
};

// A CandidatesSpaceDescriptor with one dimension per argument k in [0, arguments),
// spanning `qualifying(k)`, the columns that qualify for it.
py::object descriptor_of(Py_ssize_t arguments, const std::function<py::list(Py_ssize_t)> &qualifying);
// namestr(obj, namespace): the keys whose value is obj itself.
py::list namestr(py::object self, py::object obj, py::object ns);
// get_candidates' check that the descriptor of these column lists counts `count` candidates.
void check_candidate_count(py::handle self, py::handle df, py::handle col_names, py::handle col_dtypes,
                           size_t count);

}  // namespace kv
