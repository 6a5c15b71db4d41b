// fenrix_libs.morvane.transforms.karvel -- candidate-space descriptors: counting and indexing
//
// A candidate is one column id per argument, no id twice. The space is split into
// blocks by a tree: for argument k and every earlier argument j, a pattern bit
// says whether k's ids are taken inside (1) or outside (0) of j's subset on the
// path. Inside a leaf each argument keeps a fixed number of free ids whatever the
// later arguments took, so the block is a mixed-radix product whose last
// argument is the fastest digit. Leaves are laid out in depth-first order of
// their child numbers; an index finds its leaf by the cumulative leaf sizes.
//
// Nothing is cached: every query reads the stored lists afresh and rebuilds the
// tree natively (cheap: a few sorted-set operations per node).
#include "karvel.hpp"

#include <algorithm>
#include <cstdint>

namespace {

struct Classes {
    py::handle Abstract, Singleton, Candidates;
} cls;

[[noreturn]] void count_overflow() {
    fx::raise(PyExc_OverflowError,
              "the candidate space holds 2**63 or more candidates, more than a 64-bit count can hold");
}

int64_t checked_product(const std::vector<int64_t> &factors) {
    for (int64_t f : factors)
        if (f == 0) return 0;
    int64_t p = 1;
    for (int64_t f : factors)
        if (__builtin_mul_overflow(p, f, &p)) count_overflow();
    return p;
}

// ---------------------------------------------------------------- column ids as integer codes

// Exact ints are coded by value; any other ids by their rank among the sorted
// distinct ids (the host's ordering and equality), so subsets sort as the host sorts them.
struct CodedSpace {
    std::vector<std::vector<int64_t>> args;  // arg 0: sorted, repeats kept; later: sorted distinct
    std::vector<py::object> keep;            // the fast sequences whose items are borrowed
    bool by_value = true;
    py::list ranked;  // rank -> id when not by value

    int n() const { return static_cast<int>(args.size()); }
    py::object id(int64_t code) const {
        if (by_value) return py::int_(static_cast<long long>(code));
        return ranked[static_cast<size_t>(code)];
    }
};

CodedSpace code_space(py::handle self) {
    CodedSpace space;
    py::object by_arg = self.attr("matching_colids_by_arg");
    std::vector<std::vector<PyObject *>> items;
    for (long k = 0;; ++k) {
        py::object lst = by_arg.attr("get")(py::int_(k));
        if (lst.is_none()) break;
        // a snapshot: hashing and sorting the ids below runs host code, which may
        // change the caller's list
        py::tuple ids = fx::snapshot(lst);
        space.keep.push_back(ids);
        PyObject **p = &PyTuple_GET_ITEM(ids.ptr(), 0);
        items.emplace_back(p, p + PyTuple_GET_SIZE(ids.ptr()));
    }
    for (auto &lst : items)
        for (PyObject *o : lst) {
            if (!PyLong_CheckExact(o)) {
                space.by_value = false;
                break;
            }
            int overflow = 0;
            PyLong_AsLongLongAndOverflow(o, &overflow);
            if (overflow) {
                space.by_value = false;
                break;
            }
        }
    space.args.resize(items.size());
    if (space.by_value) {
        for (size_t k = 0; k < items.size(); ++k)
            for (PyObject *o : items[k]) space.args[k].push_back(PyLong_AsLongLong(o));
    } else {
        py::dict rank;
        for (auto &lst : items)
            for (PyObject *o : lst) rank[py::handle(o)] = py::none();
        space.ranked = py::list(kv::handles().builtins_sorted(rank));
        for (size_t r = 0; r < space.ranked.size(); ++r) rank[space.ranked[r]] = py::int_(r);
        for (size_t k = 0; k < items.size(); ++k)
            for (PyObject *o : items[k])
                space.args[k].push_back(static_cast<int64_t>(fx::index(fx::item(rank, py::handle(o)))));
    }
    for (size_t k = 0; k < space.args.size(); ++k) {
        auto &a = space.args[k];
        std::sort(a.begin(), a.end());
        if (k > 0) a.erase(std::unique(a.begin(), a.end()), a.end());
    }
    return space;
}

// ---------------------------------------------------------------- the description tree

struct Node {
    int parent;                   // -1 for the node of argument 0
    int depth;                    // path length: the node decides arguments 0 .. depth-1
    int child;                    // child number (the pattern's row), 0 for the first node
    std::vector<int64_t> subset;  // ids of argument depth-1 on this path, sorted
    int64_t count;                // candidates for the decisions on the path
    std::vector<int64_t> free;    // per argument on the path: ids left free by the later ones
};

struct Tree {
    int n = 0;
    std::vector<Node> nodes;       // depth-first, children in increasing child number
    std::vector<int> leaves;       // nodes of depth n, in index order
    std::vector<int64_t> offsets;  // first candidate index of each leaf
    int64_t total = 0;
};

// Bit of earlier argument j in pattern row r for argument k: the rows of
// numpy.meshgrid over k copies of [0, 1] ("xy" indexing), stacked, transposed
// and reshaped, so "xy" swaps the roles of the two lowest bits.
inline int pattern_bit(int k, int r, int j) {
    if (k == 1) return r & 1;
    if (j == 0) return (r >> 1) & 1;
    if (j == 1) return r & 1;
    return (r >> j) & 1;
}

void build_children(Tree &t, const CodedSpace &s, int parent, std::vector<int> &path) {
    const int k = t.nodes[parent].depth;
    if (k >= t.n) return;
    const std::vector<int64_t> &ids = s.args[k];
    const std::vector<int64_t> parent_free = t.nodes[parent].free;
    std::vector<int64_t> subset, scratch;
    for (int r = 0; r < (1 << k); ++r) {
        subset = ids;
        std::vector<int64_t> free;
        free.reserve(k + 1);
        for (int level = 0; level < k; ++level) {
            const int bit = pattern_bit(k, r, level);
            free.push_back(parent_free[level] - bit);
            const std::vector<int64_t> &other = t.nodes[path[level]].subset;
            scratch.clear();
            if (bit)
                std::set_intersection(subset.begin(), subset.end(), other.begin(), other.end(),
                                      std::back_inserter(scratch));
            else
                std::set_difference(subset.begin(), subset.end(), other.begin(), other.end(),
                                    std::back_inserter(scratch));
            subset.swap(scratch);
        }
        free.push_back(static_cast<int64_t>(subset.size()));
        const int64_t count = checked_product(free);
        if (count <= 0) continue;
        t.nodes.push_back(Node{parent, k + 1, r, subset, count, std::move(free)});
        const int idx = static_cast<int>(t.nodes.size()) - 1;
        path.push_back(idx);
        build_children(t, s, idx, path);
        path.pop_back();
    }
}

Tree build_tree(const CodedSpace &s) {
    Tree t;
    t.n = s.n();
    if (t.n == 0) return t;
    const int64_t len0 = static_cast<int64_t>(s.args[0].size());
    // The node of argument 0 is kept even for an empty list.
    t.nodes.push_back(Node{-1, 1, 0, s.args[0], len0, {len0}});
    std::vector<int> path{0};
    build_children(t, s, 0, path);
    for (size_t i = 0; i < t.nodes.size(); ++i) {
        if (t.nodes[i].depth != t.n) continue;
        t.leaves.push_back(static_cast<int>(i));
        t.offsets.push_back(t.total);
        if (__builtin_add_overflow(t.total, t.nodes[i].count, &t.total)) count_overflow();
    }
    return t;
}

// Node indices from argument 0 down to `node`.
std::vector<int> path_of(const Tree &t, int node) {
    std::vector<int> chain;
    for (int i = node; i >= 0; i = t.nodes[i].parent) chain.push_back(i);
    std::reverse(chain.begin(), chain.end());
    return chain;
}

// ---------------------------------------------------------------- CandidatesSpaceDescriptor

py::object descriptor_init(py::object self) {
    self.attr("matching_colids_by_arg") = py::dict();
    return py::none();
}

py::object add_dimension_spec(py::object self, py::object matching_colids) {
    py::object by_arg = self.attr("matching_colids_by_arg");
    by_arg[py::int_(py::len(by_arg))] = matching_colids;
    return py::none();
}

py::object get_size(py::object self) {
    py::object by_arg = self.attr("matching_colids_by_arg");
    if (py::len(by_arg) == 0) return py::int_(0);
    py::object first = by_arg.attr("get")(py::int_(0));
    if (!first.is_none() && py::len(first) == 0) return py::int_(0);
    return py::int_(static_cast<long long>(build_tree(code_space(self)).total));
}

[[noreturn]] void index_out_of_range(py::handle index, int64_t size) {
    fx::raise_with(PyExc_KeyError, fx::cat("candidate index ", fx::text_repr(index), " is outside the ",
                                           std::to_string(size), " candidates of the descriptor"));
}

py::object get_candidate(py::object self, py::object index) {
    PyObject *as_int = PyNumber_Index(index.ptr());
    if (!as_int) throw py::error_already_set();
    py::object idx_obj = py::reinterpret_steal<py::object>(as_int);
    CodedSpace s = code_space(self);
    Tree t = build_tree(s);
    int overflow = 0;
    long long idx = PyLong_AsLongLongAndOverflow(idx_obj.ptr(), &overflow);
    if (idx == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || idx < 0 || idx >= t.total || t.leaves.empty()) index_out_of_range(index, t.total);
    // The leaf whose range holds idx: the last one starting at or before it.
    auto it = std::upper_bound(t.offsets.begin(), t.offsets.end(), static_cast<int64_t>(idx));
    const size_t leaf_pos = static_cast<size_t>(it - t.offsets.begin()) - 1;
    int64_t rest = idx - t.offsets[leaf_pos];
    FX_ASSERT_NOMSG(rest >= 0);
    std::vector<int> chain = path_of(t, t.leaves[leaf_pos]);
    // Mixed-radix digits, last argument first: each argument steps through the
    // increasing ids of its subset that the later arguments do not hold.
    std::vector<int64_t> picked;
    for (int k = t.n - 1; k >= 0; --k) {
        const std::vector<int64_t> &subset = t.nodes[chain[k]].subset;
        auto taken = [&](int64_t id) { return std::find(picked.begin(), picked.end(), id) != picked.end(); };
        int64_t available = 0;
        for (int64_t id : subset) available += !taken(id);
        if (available == 0) fx::raise(PyExc_ZeroDivisionError, "integer modulo by zero");
        const int64_t digit = rest % available;
        int64_t seen = 0;
        for (int64_t id : subset) {
            if (taken(id)) continue;
            if (seen++ == digit) {
                picked.push_back(id);
                break;
            }
        }
        rest = (rest - digit) / available;
    }
    if (t.n == 1) return s.id(picked[0]);
    py::tuple out(t.n);
    for (int k = 0; k < t.n; ++k) out[k] = s.id(picked[t.n - 1 - k]);
    return std::move(out);
}

py::dict get_tree_desc(py::object self) {
    CodedSpace s = code_space(self);
    Tree t = build_tree(s);
    py::dict out;
    for (size_t i = 0; i < t.nodes.size(); ++i) {
        std::vector<int> chain = path_of(t, static_cast<int>(i));
        py::tuple path(chain.size());
        py::list on_path;
        for (size_t d = 0; d < chain.size(); ++d) {
            const Node &nd = t.nodes[chain[d]];
            path[d] = py::int_(nd.child);
            py::list ids;
            for (int64_t code : nd.subset) ids.append(s.id(code));
            on_path.append(ids);
        }
        const Node &node = t.nodes[i];
        py::tuple free(node.free.size());
        for (size_t d = 0; d < node.free.size(); ++d) free[d] = py::int_(static_cast<long long>(node.free[d]));
        out[path] = py::make_tuple(py::int_(node.subset.size()), py::int_(static_cast<long long>(node.count)),
                                   on_path, free);
    }
    return out;
}

// The cumulative tree of any description tree, walked as its paths say:
// (left offset, candidates in the subtree) per path, the root () included.
void cumulate(const py::handle tree, Py_ssize_t n, const py::tuple &path, py::dict &cumul,
              py::object offset) {
    const Py_ssize_t len = py::len(path);
    if (len == n) {
        if (fx::contains(tree, path)) cumul[path] = py::make_tuple(offset, fx::item(fx::item(tree, path), 1));
        return;
    }
    py::object first_offset, subtree_size;
    const long children = len == 0 ? 1 : (1L << len);
    for (long c = 0; c < children; ++c) {
        py::tuple child(len + 1);
        for (Py_ssize_t d = 0; d < len; ++d) child[d] = path[d];
        child[len] = py::int_(c);
        if (!fx::contains(tree, child)) continue;
        if (!first_offset) {
            cumulate(tree, n, child, cumul, offset);
            first_offset = offset;
            subtree_size = fx::item(fx::item(cumul, child), 1);
        } else {
            cumulate(tree, n, child, cumul, fx::add(first_offset, subtree_size));
            subtree_size = fx::add(subtree_size, fx::item(fx::item(cumul, child), 1));
        }
    }
    if (!first_offset)
        cumul[path] = py::make_tuple(offset, py::int_(0));
    else
        cumul[path] = py::make_tuple(first_offset, subtree_size);
}

py::dict compute_cumul_left_tree_size(py::object self, py::object tree) {
    py::dict cumul;
    cumulate(tree, py::len(self.attr("matching_colids_by_arg")), py::tuple(), cumul, py::int_(0));
    return cumul;
}

// ---------------------------------------------------------------- SingletonCandidateSpaceDescriptor

py::object singleton_init(py::object self, py::object candidate) {
    self.attr("candidate") = candidate;
    return py::none();
}

py::object singleton_get_candidate(py::object self, py::object index) {
    if (!fx::compare(index, py::int_(0), Py_EQ)) fx::raise(PyExc_IndexError);
    return self.attr("candidate");
}

constexpr const char *kAbstractDoc =
    "The operations of a candidate space: its size and the candidate at an index.";
constexpr const char *kSingletonDoc = "A candidate space holding one fixed candidate.";
constexpr const char *kCandidatesDoc = R"doc(The candidates of a transform with one list of column ids per argument.

A candidate takes one id from each list, no id twice. The space is counted and
indexed without being listed: ``get_size()`` gives the number of candidates and
``get_candidate(i)`` the i-th, a tuple of ids in argument order (the bare id for
one argument). Add the lists with ``add_dimension_spec``, one per argument.
)doc";
}  // namespace

void register_descriptors(py::module_ &m) {
    // covered by tests/morvane/transforms/karvel/test_descriptors.py
    cls.Abstract = fx::leak(
        fx::ClassBuilder(m, "AbstractCandidatesSpaceDescriptor", py::make_tuple(m.attr("ABC")), kAbstractDoc)
            .def_abstract("get_size", [](py::object) { return py::none(); }, py::arg("self"))
            .def_abstract("get_candidate", [](py::object, py::object) { return py::none(); },
                          py::arg("self"), py::arg("index"))
            .finish());
    cls.Singleton = fx::leak(
        fx::ClassBuilder(m, "SingletonCandidateSpaceDescriptor", py::make_tuple(cls.Abstract), kSingletonDoc)
            .def("__init__", &singleton_init, py::arg("self"), py::arg("candidate"))
            .def("get_size", [](py::object) { return py::int_(1); }, py::arg("self"))
            .def("get_candidate", &singleton_get_candidate, py::arg("self"), py::arg("index"))
            .finish());
    cls.Candidates = fx::leak(
        fx::ClassBuilder(m, "CandidatesSpaceDescriptor", py::make_tuple(cls.Abstract), kCandidatesDoc)
            .def("__init__", &descriptor_init, py::arg("self"))
            .def("add_dimension_spec", &add_dimension_spec, py::arg("self"), py::arg("matching_colids"))
            .def("get_size", &get_size, py::arg("self"))
            .def("get_candidate", &get_candidate, py::arg("self"), py::arg("index"))
            .def("get_tree_desc", &get_tree_desc, py::arg("self"))
            .def("compute_cumul_left_tree_size", &compute_cumul_left_tree_size, py::arg("self"),
                 py::arg("tree"))
            .finish());
}
