// fenrix_libs.utils.moskin -- the per-distinct-value scan behind numpy_whatis
//
// One pass over the ascending distinct values of a column decides the type word
// of each value and counts rows per word. The rules depend on the visiting
// order (a single non-alphanumeric character met after a numeric value ends
// the scan as a new marker; texts met before the first numeric text become
// candidate markers), so the scan is a small state machine fed one value at a
// time. Object columns of a million rows are the common case: the type tests
// are cached per type object and the int()/float() text tests run natively
// (benchmarks/bench_whatis.py).
#pragma once
#include "moskin.hpp"

#include <fx/distinct.hpp>
#include <fx/numparse.hpp>
#include <fx/text.hpp>
#include <fx/unpack.hpp>

#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

namespace whatis {


// The type words, in the key order of the counting dictionaries.
enum Word : int {
    kMissing,
    kCharStr,
    kDateStr,  // reserved: a counting key that no rule assigns
    kDateDatetime,
    kIntStr,
    kFloatStr,
    kFloatNum,
    kFloatIntNum,
    kIntNum,
    kBoolean,
    kUnknown,  // a key, never a counting category
    kWordCount
};
inline const char *const kWordText[kWordCount] = {
    "missing", "char_str", "date_str", "date_datetime", "int_str", "float_str",
    "float_num", "float_int_num", "int_num", "boolean", "Unknown"};

// isint / isfloat of the module on text values, as the host would answer them.
class TextNumberTests {
  public:
    TextNumberTests() {
        // while the module's own functions are in place the text tests run natively
        native_int_ = moskin::rebind_isint.is_own();
        native_float_ = moskin::rebind_isfloat.is_own();
        isint_ = moskin::rebind_isint.current();
        isfloat_ = moskin::rebind_isfloat.current();
    }
    // int(value) succeeds; a ValueError means no, any other error propagates
    bool isint(PyObject *v) const {
        if (!native_int_) return fx::truthy(isint_(py::handle(v)));
        if (plain_text(v)) {
            fx::Parsed p = fx::parse_int_text(v);
            if (p != fx::Parsed::Unknown) return p == fx::Parsed::Yes;
        }
        PyObject *r = PyNumber_Long(v);
        if (r) {
            Py_DECREF(r);
            return true;
        }
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    // float(value) succeeds; a ValueError or TypeError means no
    bool isfloat(PyObject *v) const {
        if (!native_float_) return fx::truthy(isfloat_(py::handle(v)));
        if (plain_text(v)) {
            double d;
            fx::Parsed p = fx::parse_float_text(v, &d);
            if (p != fx::Parsed::Unknown) return p == fx::Parsed::Yes;
        }
        PyObject *r = PyNumber_Float(v);
        if (r) {
            Py_DECREF(r);
            return true;
        }
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError))
            throw py::error_already_set();
        PyErr_Clear();
        return false;
    }

  private:
    // str and numpy's str_ convert by the text grammar alone; a subclass may
    // define __int__ / __float__, so it goes to the host
    static bool plain_text(PyObject *v) {
        return Py_IS_TYPE(v, &PyUnicode_Type) ||
               Py_TYPE(v) == reinterpret_cast<PyTypeObject *>(moskin::handles().np_str.ptr());
    }
    py::object isint_, isfloat_;
    bool native_int_ = false, native_float_ = false;
};

// The candidate markers of a numeric-text column grow by one per free text
// met after the first number text, each appended unless already listed: a
// list walk per text would make a free-text column quadratic. Texts (str and
// numpy's str_, equal exactly when their code points are) are kept in a hash
// table beside the list; exact numbers, booleans and None in the list never
// equal a text. Any other item, or a probe of another text type, may answer
// through its own __eq__: the list is then walked as `in` walks it.
class TextMembers {
  public:
    static bool is_text(PyObject *v) {
        return PyUnicode_CheckExact(v) ||
               Py_TYPE(v) == reinterpret_cast<PyTypeObject *>(moskin::handles().np_str.ptr());
    }
    // The values scanned are pairwise different exact texts (the module's own
    // distinct pass): a later one is never among the earlier ones.
    void assume_distinct() { distinct_ = true; }
    // A new list of members; its items are held by it, and it only grows through add().
    void reset(const py::list &items) {
        if (distinct_) return;
        table_ = fx::detail::TextTable(static_cast<size_t>(PyList_GET_SIZE(items.ptr())));
        texts_.clear();
        foreign_ = 0;
        for (py::handle o : items) note(o.ptr());
    }
    // `if v not in items: items.append(v)`
    void add(const py::list &items, PyObject *v) {
        if (!distinct_ && listed(items, v)) return;
        if (PyList_Append(items.ptr(), v) < 0) throw py::error_already_set();
    }

  private:
    // `v in items`; a text not listed is noted as it is about to be appended
    bool listed(const py::list &items, PyObject *v) {
        if (foreign_ == 0 && is_text(v)) {
            const size_t fresh = texts_.size();
            return table_.find_or_add(v, hash(v), texts_, fresh) != fresh;
        }
        const bool in = fx::contains(items, v);
        if (!in) note(v);
        return in;
    }
    void note(PyObject *o) {
        if (is_text(o))
            table_.find_or_add(o, hash(o), texts_, texts_.size());
        else if (!(PyFloat_CheckExact(o) || PyLong_CheckExact(o) || PyBool_Check(o) || o == Py_None))
            ++foreign_;
    }
    // str's own hash, cached on the object; numpy's str_ hashes as str does
    static Py_hash_t hash(PyObject *o) { return PyUnicode_Type.tp_hash(o); }

    fx::detail::TextTable table_{16};
    std::vector<PyObject *> texts_;  // the texts of the list, held by it
    size_t foreign_ = 0;
    bool distinct_ = false;
};

// The state of one scan. Values are fed in ascending order with their index
// and row count; `visit` answers false when the scan must end (a new marker).
class Scan {
  public:
    // `reference` receives a discovered marker; `exist` the values that no rule
    // recognises while nothing has been recognised yet.
    Scan(py::object reference, py::object exist, long long missing_rows)
        : reference_(std::move(reference)), exist_(std::move(exist)) {
        cnt[kMissing] = wcnt[kMissing] = missing_rows;
    }

    // A value of any kind. `prefix(i)` gives the list of the values before i.
    template <typename Prefix>
    bool visit(PyObject *v, Py_ssize_t i, long long rows, Prefix &&prefix) {
        if (PyUnicode_Check(v)) {
            if (is_new_marker(v)) {
                append_to(reference_, v, /*may_refuse=*/true);
                weird.append(py::handle(v));
                return false;
            }
            visit_text(v, i, prefix);
        } else {
            visit_other(v);
        }
        count(rows);
        return true;
    }
    // Fast paths for columns whose values are all host floats or all integers.
    void visit_float(double d, long long rows) {
        classify_float(d);
        count(rows);
    }
    void visit_integer(long long rows) {
        dtype_str = found = kIntNum;
        found_nonmissing = true;
        count(rows);
    }

    // After the scan: the running word and the decision word.
    void finish();
    void texts_are_distinct() { start_members_.assume_distinct(); }

    long long cnt[kWordCount] = {}, wcnt[kWordCount] = {};
    int dtype_str = kUnknown, dtype_str1 = kUnknown;
    py::list start_missing, weird;
    bool start_missing_flag = false;
    bool found_int_str = false, found_float_str = false;

  private:
    enum TypeKind : unsigned { kIsFloat = 1, kIsInt = 2, kIsBool = 4, kIsDate = 8 };

    bool is_new_marker(PyObject *v) const {
        if (!found_nonmissing) return false;
        Py_ssize_t n = PyUnicode_GET_LENGTH(v);
        return n == 0 || (n == 1 && !fx::text_isalnum(v));
    }

    template <typename Prefix> void visit_text(PyObject *v, Py_ssize_t i, Prefix &&prefix) {
        dtype_str = found = kCharStr;
        const Py_ssize_t n = PyUnicode_GET_LENGTH(v);
        bool has_dot = PyUnicode_FindChar(v, '.', 0, n, 1) >= 0;
        // "3e-06", "1E3": a number text in exponent form is a float text, else a real
        // number among float texts would be taken for a missing-value marker
        bool has_exponent = PyUnicode_FindChar(v, 'e', 0, n, 1) >= 0 || PyUnicode_FindChar(v, 'E', 0, n, 1) >= 0;
        if (numbers_.isint(v) && !has_dot) {
            dtype_str = found = kIntStr;
            if (!found_int_str && !found_float_str && found_string) set_start_missing(prefix(i));
            found_int_str = found_nonmissing = true;
        }
        if (numbers_.isfloat(v) && (has_dot || has_exponent)) {
            dtype_str = found = kFloatStr;
            if (!found_int_str && !found_float_str && found_string) set_start_missing(prefix(i));
            found_float_str = found_nonmissing = true;
        }
        if (dtype_str == kCharStr) {
            if (!found_int_str && !found_float_str) {
                found_string = true;
            } else {
                start_members_.add(start_missing, v);
            }
        }
    }

    void set_start_missing(py::list items) {
        start_missing = std::move(items);
        start_members_.reset(start_missing);
    }

    void classify_float(double d) {
        if (std::isfinite(d) && std::floor(d) == d) {
            found = kFloatIntNum;
            if (dtype_str != kFloatNum) dtype_str = kFloatIntNum;
        } else {
            dtype_str = found = kFloatNum;
        }
        found_nonmissing = true;
    }

    void visit_other(PyObject *v) {
        unsigned kind = kind_of(v);
        // each test that matches overwrites the words of an earlier one
        if (kind & kIsFloat) classify_float(PyFloat_AS_DOUBLE(v));
        if (kind & kIsInt) dtype_str = found = kIntNum;
        if (kind & kIsBool) dtype_str = found = kBoolean;
        if (kind & kIsDate) dtype_str = found = kDateDatetime;
        if (kind) {
            found_nonmissing = true;
        } else if (found == kMissing) {
            append_to(exist_, v, /*may_refuse=*/false);
        }
    }

    void count(long long rows) {
        cnt[found] += 1;
        wcnt[found] += rows;
    }

    unsigned kind_of(PyObject *v);
    static void append_to(const py::object &list, PyObject *v, bool may_refuse);

    py::object reference_, exist_;
    TextNumberTests numbers_;
    int found = kMissing;  // the word of the value just classified; never reset
    bool found_nonmissing = false, found_string = false;
    std::unordered_map<PyTypeObject *, unsigned> kinds_;  // types live while the column does
    TextMembers start_members_;  // the texts of start_missing
};

}  // namespace whatis
