// fenrix_libs.sklearn.quimbel -- pyarrow text columns of a frame read natively
//
// pandas 3's str (with pyarrow), string[pyarrow] and the ArrowDtype texts
// (string, large_string, a dictionary of either) hold their texts in Arrow
// memory (fx/arrow.hpp). The encoder reads them as the package's rule for
// column forms reads them -- an object column of the same texts, NaN where one
// is missing -- without making a Python str per cell: texts are told apart by
// their UTF-8 bytes, which are equal exactly when the texts are (the bytes
// of texts with a UTF-8 form; a lone surrogate has none and equals no Arrow
// text), and ordered by them as Python orders texts, by code points.
#pragma once
#include "quimbel.hpp"

#include <fx/arrow.hpp>
#include <fx/forms.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

namespace quimbel {

using fx::arrow::TextColumn;

// ---------------------------------------------------------------- which columns

// Whether a pyarrow DataType is string, large_string or a dictionary of either.
inline bool is_arrow_text_type(py::handle type) {
    const py::handle types = fx::once([] { return py::module_::import("pyarrow.types"); });
    auto is = [&](const char *test, py::handle t) { return fx::truthy(types.attr(test)(t)); };
    if (is("is_string", type) || is("is_large_string", type)) return true;
    if (!is("is_dictionary", type)) return false;
    py::object value = type.attr("value_type");
    return is("is_integer", type.attr("index_type")) && (is("is_string", value) || is("is_large_string", value));
}

// Whether a pandas dtype keeps its texts in Arrow memory.
inline bool is_arrow_text_dtype(py::handle dtype) {
    const fx::forms::Handles &h = fx::forms::handles();
    if (fx::isinstance(dtype, h.pd_StringDtype)) {
        py::object storage = py::getattr(dtype, "storage", py::none());
        return fx::text_is(storage, "pyarrow") || fx::text_is(storage, "pyarrow_numpy");
    }
    if (fx::isinstance(dtype, h.pd_ArrowDtype)) return is_arrow_text_type(dtype.attr("pyarrow_dtype"));
    return false;
}

// Whether X is a frame of one column at least, each of them Arrow texts.
inline bool is_arrow_text_frame(py::handle X) {
    if (!fx::forms::is_frame(X)) return false;
    py::tuple dtypes = fx::snapshot(X.attr("dtypes"));
    if (dtypes.size() == 0) return false;
    for (py::handle d : dtypes)
        if (!is_arrow_text_dtype(d)) return false;
    return true;
}

// The Arrow memory of one pandas column (a Series), or false when it is not
// held where it can be read.
inline bool read_series(py::handle series, TextColumn &out) {
    const py::handle extension = fx::once([] { return py::module_::import("pandas.arrays").attr("ArrowExtensionArray"); });
    py::object values = series.attr("array");
    if (!fx::isinstance(values, extension)) return false;
    return fx::arrow::read_texts(values.attr("__arrow_array__")(), out);
}

// The Arrow memory of every column of a frame of Arrow texts, and its rows; false
// when a column is not read natively (the plain way then answers).
inline bool read_frame(py::handle X, std::vector<TextColumn> &columns, Py_ssize_t &rows) {
    rows = fx::length(X.attr("index"));
    py::tuple items = fx::snapshot(X.attr("items")());
    columns.assign(static_cast<size_t>(items.size()), TextColumn());
    for (size_t j = 0; j < columns.size(); ++j) {
        py::tuple item = fx::snapshot(items[j]);
        if (item.size() != 2 || !read_series(item[1], columns[j]) || columns[j].length != rows) return false;
    }
    return !columns.empty();
}

// ---------------------------------------------------------------- distinct texts

// The distinct texts of a column by their bytes, each given an id in order of
// first appearance. A slot holds a short text's words (fx::arrow::TextKey), so
// that most lookups read one slot and no text; longer texts are copied side by
// side, where a lookup compares them.
class DistinctTexts {
  public:
    DistinctTexts() { resize(6); }
    int64_t find_or_add(std::string_view t) { return find_or_add(t, fx::arrow::text_key(t.data(), t.size())); }
    void prefetch(const fx::arrow::TextKey &key) const { __builtin_prefetch(&slots_[static_cast<size_t>(key.hash) & mask_]); }
    int64_t find_or_add(std::string_view t, const fx::arrow::TextKey &key) {
        const uint32_t tag = static_cast<uint32_t>(key.hash >> 32);
        size_t i = static_cast<size_t>(key.hash) & mask_;
        for (;; i = (i + 1) & mask_) {
            const Slot s = slots_[i];
            if (s.id < 0) break;
            if (s.tag != tag) continue;
            const Key &k = keys_[static_cast<size_t>(s.id)];
            if (k.hash != key.hash || k.size != key.size) continue;
            if (key.is_short() ? k.a == key.a && k.b == key.b
                               : fx::arrow::same_bytes(bytes_.data() + k.start, t.data(), t.size()))
                return s.id;
        }
        if (keys_.size() >= static_cast<size_t>(INT32_MAX)) fx::raise(PyExc_ValueError, "too many distinct texts in a column");
        const int32_t id = static_cast<int32_t>(keys_.size());
        keys_.push_back(Key{key.hash, key.a, key.b, key.size, bytes_.size()});
        bytes_.append(t.data(), t.size());
        slots_[i] = Slot{tag, id};
        if (keys_.size() * 2 > slots_.size()) resize(bits_ + 1);
        return id;
    }
    size_t size() const { return keys_.size(); }
    std::string_view text(int64_t id) const {
        const Key &k = keys_[static_cast<size_t>(id)];
        return std::string_view(bytes_.data() + k.start, k.size);
    }

    // the ids in the texts' order (code points, as Python orders texts)
    std::vector<int64_t> sorted() const {
        std::vector<int64_t> order(size());
        std::iota(order.begin(), order.end(), int64_t(0));
        std::sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return text(a) < text(b); });
        return order;
    }

  private:
    // Slots of eight bytes (a few thousand fit the first-level cache), naming a
    // text's key by its id, with some bits of its hash to pass over the others.
    struct Slot {
        uint32_t tag;
        int32_t id;  // -1: empty
    };
    struct Key {
        uint64_t hash, a, b;
        size_t size, start;  // the text's bytes in bytes_
    };
    void resize(unsigned bits) {
        bits_ = bits;
        mask_ = (size_t(1) << bits) - 1;
        slots_.assign(mask_ + 1, Slot{0, -1});
        for (size_t id = 0; id < keys_.size(); ++id) {
            size_t i = static_cast<size_t>(keys_[id].hash) & mask_;
            while (slots_[i].id >= 0) i = (i + 1) & mask_;
            slots_[i] = Slot{static_cast<uint32_t>(keys_[id].hash >> 32), static_cast<int32_t>(id)};
        }
    }
    std::vector<Slot> slots_;
    std::vector<Key> keys_;
    std::string bytes_;  // the texts side by side
    unsigned bits_ = 0;
    size_t mask_ = 0;
};

constexpr int64_t kMissing = -1;

// Each row of a column told: emit(row, resolve(text, key)), or emit(row,
// kMissing) for a missing one. Rows are keyed a block at a time and their
// slots prefetched (prefetch(key)) before any is resolved: a lookup's slot
// then no longer waits on the cache, one row after another. A dictionary's
// entries are resolved once each, when first met, unless the chunk is short
// beside its dictionary.
template <typename Resolve, typename Prefetch, typename Emit>
void each_row(const TextColumn &column, Resolve &&resolve, Prefetch &&prefetch, Emit &&emit) {
    using fx::arrow::TextKey;
    auto key_of = [](std::string_view t) { return fx::arrow::text_key(t.data(), t.size()); };
    int64_t row = 0;
    std::vector<int64_t> memo;
    constexpr int64_t kUnset = INT64_MIN;
    constexpr int64_t kBlock = 16;
    std::string_view texts[kBlock];
    TextKey keys[kBlock];
    bool valid[kBlock];
    for (const fx::arrow::Chunk &c : column.chunks) {
        const int64_t n = c.length();
        if (!c.dictionary) {
            for (int64_t i0 = 0; i0 < n; i0 += kBlock) {
                const int64_t b = std::min(kBlock, n - i0);
                for (int64_t k = 0; k < b; ++k) {
                    valid[k] = c.texts.extent.valid(i0 + k);
                    if (!valid[k]) continue;
                    texts[k] = c.texts.text(i0 + k);
                    keys[k] = key_of(texts[k]);
                    prefetch(keys[k]);
                }
                for (int64_t k = 0; k < b; ++k, ++row) emit(row, valid[k] ? resolve(texts[k], keys[k]) : kMissing);
            }
            continue;
        }
        const int64_t size = c.texts.extent.length;
        const bool remember = n >= size / 4;
        if (remember) memo.assign(static_cast<size_t>(size), kUnset);
        auto entry = [&](int64_t at) {
            if (!c.texts.extent.valid(at)) return kMissing;
            const std::string_view t = c.texts.text(at);
            return resolve(t, key_of(t));
        };
        for (int64_t i = 0; i < n; ++i, ++row) {
            if (!c.indices.extent.valid(i)) {
                emit(row, kMissing);
                continue;
            }
            const int64_t at = c.indices.at(i, size);
            if (remember) {
                int64_t &m = memo[static_cast<size_t>(at)];
                if (m == kUnset) m = entry(at);
                emit(row, m);
            } else {
                emit(row, entry(at));
            }
        }
    }
}

// A text of the column as a Python str; bytes that are no UTF-8 raise a ValueError.
inline py::object decode(std::string_view t) {
    PyObject *s = PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "strict");
    if (!s) {
        py::error_already_set e;
        fx::raise_from(e, PyExc_ValueError, "a pyarrow text column holds bytes that are not UTF-8 text");
    }
    return py::reinterpret_steal<py::object>(s);
}

// A column of Arrow texts as the rule reads it: an object array of its texts,
// one str per distinct text, NaN where one is missing.
inline py::object object_column(const TextColumn &column) {
    DistinctTexts distinct;
    std::vector<int64_t> ids(static_cast<size_t>(column.length));
    each_row(
        column, [&](std::string_view t, const fx::arrow::TextKey &key) { return distinct.find_or_add(t, key); },
        [&](const fx::arrow::TextKey &key) { distinct.prefetch(key); },
        [&](int64_t row, int64_t id) { ids[static_cast<size_t>(row)] = id; });
    std::vector<py::object> texts;
    texts.reserve(distinct.size());
    for (size_t i = 0; i < distinct.size(); ++i) texts.push_back(decode(distinct.text(static_cast<int64_t>(i))));
    py::array out(py::dtype("O"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(column.length)});
    PyObject **p = static_cast<PyObject **>(out.mutable_data());
    PyObject *nan = handles().np_nan.ptr();
    for (size_t r = 0; r < ids.size(); ++r) {
        PyObject *v = ids[r] == kMissing ? nan : texts[static_cast<size_t>(ids[r])].ptr();
        Py_INCREF(v);
        Py_XSETREF(p[r], v);
    }
    return std::move(out);
}

// A frame read by the rule (fx::forms::plain_frame), its Arrow text columns read
// here: their buffers checked, one str per distinct text.
inline py::object plain_frame(py::handle df) {
    const fx::forms::Handles &h = fx::forms::handles();
    py::object dtypes = fx::snapshot(df.attr("dtypes"));
    py::object out = py::none();
    const Py_ssize_t n = fx::length(dtypes);
    for (Py_ssize_t j = 0; j < n; ++j) {
        py::object dtype = fx::item(dtypes, j);
        if (!fx::forms::needs_reading(dtype)) continue;
        if (out.is_none()) out = df.attr("copy")(py::arg("deep") = false);
        py::object column = df.attr("iloc").attr("__getitem__")(py::make_tuple(py::slice(py::none(), py::none(), py::none()), j));
        py::object values;
        TextColumn texts;
        if (is_arrow_text_dtype(dtype) && read_series(column, texts) && texts.length == fx::length(column))
            values = object_column(texts);
        else
            values = fx::forms::plain_values(column, dtype);
        out.attr("isetitem")(j, h.pd_Series(values, py::arg("index") = df.attr("index"),
                                            py::arg("dtype") = values.attr("dtype"), py::arg("copy") = false));
    }
    return out.is_none() ? py::reinterpret_borrow<py::object>(df) : out;
}

// ---------------------------------------------------------------- the kept index of a column's text categories
//
// At transform a column of Arrow texts is looked up by the UTF-8 bytes of the
// texts among the keys of its fitted table (the object path looks each text up
// in that table). The index is built once and kept in the instance's __dict__
// as one bytes object, which pickles and copies with it: open addressing over
// records, at most half of them used,
//
//   int64 slots (a power of two), blob size
//   record[slots]: uint64 hash, a, b (a short text's words), int64 code
//                  (-1: empty), start (a long text's bytes within the blob), size
//   char blob[]
//
// It is read back as it is found: a record's bytes are checked to lie within
// the blob before they are compared.
class TextIndex {
  public:
    // The index of a table's text keys, or None when a key might equal a text
    // without being one (an object of another type than str, int, float,
    // bool, None) or a code is no plain integer of 0 or more.
    static py::object build(py::handle table) {
        if (!PyDict_CheckExact(table.ptr())) return py::none();
        py::object items = fx::steal(PyDict_Items(table.ptr()));  // our own list of pairs
        const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        std::vector<std::string_view> texts;
        std::vector<int64_t> codes;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *pair = PyList_GET_ITEM(items.ptr(), i);  // safe: our own list, no host code runs
            PyObject *key = PyTuple_GET_ITEM(pair, 0), *value = PyTuple_GET_ITEM(pair, 1);
            if (!PyUnicode_CheckExact(key)) {
                if (key == Py_None || PyFloat_CheckExact(key) || PyLong_CheckExact(key) || PyBool_Check(key)) continue;
                return py::none();
            }
            if (!PyLong_CheckExact(value)) return py::none();
            int overflow = 0;
            const long long code = PyLong_AsLongLongAndOverflow(value, &overflow);
            if (overflow || code < 0) return py::none();
            Py_ssize_t size = 0;
            const char *utf8 = PyUnicode_AsUTF8AndSize(key, &size);  // held by the key, which the list holds
            if (!utf8) {
                PyErr_Clear();  // a lone surrogate: no UTF-8 form, equal to no Arrow text
                continue;
            }
            texts.emplace_back(utf8, static_cast<size_t>(size));
            codes.push_back(code);
        }
        int64_t slots = 16, blob = 0;
        while (slots < 2 * static_cast<int64_t>(texts.size()) + 2) slots *= 2;
        for (std::string_view t : texts)
            if (t.size() > 16) blob += static_cast<int64_t>(t.size());
        const size_t bytes = kHeader + static_cast<size_t>(slots) * sizeof(Record) + static_cast<size_t>(blob);
        py::object out = fx::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes)));
        char *p = PyBytes_AS_STRING(out.ptr());
        const int64_t header[2] = {slots, blob};
        std::memcpy(p, header, sizeof header);
        std::vector<Record> records(static_cast<size_t>(slots), Record{0, 0, 0, -1, 0, 0});
        char *data = p + kHeader + static_cast<size_t>(slots) * sizeof(Record);
        int64_t at = 0;
        for (size_t i = 0; i < texts.size(); ++i) {
            const std::string_view t = texts[i];
            const fx::arrow::TextKey key = fx::arrow::text_key(t.data(), t.size());
            size_t s = static_cast<size_t>(key.hash) & static_cast<size_t>(slots - 1);
            while (records[s].code >= 0) s = (s + 1) & static_cast<size_t>(slots - 1);
            records[s] = Record{key.hash, key.a, key.b, codes[i], at, static_cast<int64_t>(t.size())};
            if (!key.is_short()) {
                std::memcpy(data + at, t.data(), t.size());
                at += static_cast<int64_t>(t.size());
            }
        }
        std::memcpy(p + kHeader, records.data(), records.size() * sizeof(Record));
        return out;
    }

    // Reads a kept index; false when it is not one of the layout above.
    bool read(py::handle kept) {
        if (!PyBytes_CheckExact(kept.ptr())) return false;
        const char *p = PyBytes_AS_STRING(kept.ptr());
        const int64_t size = PyBytes_GET_SIZE(kept.ptr());
        if (size < static_cast<int64_t>(kHeader)) return false;
        int64_t header[2];
        std::memcpy(header, p, sizeof header);
        slots_ = header[0];
        blob_ = header[1];
        if (slots_ < 1 || slots_ > (int64_t(1) << 40) || (slots_ & (slots_ - 1)) || blob_ < 0 || blob_ > size ||
            size != static_cast<int64_t>(kHeader) + slots_ * static_cast<int64_t>(sizeof(Record)) + blob_)
            return false;
        records_ = p + kHeader;
        data_ = records_ + slots_ * static_cast<int64_t>(sizeof(Record));
        return true;
    }

    // the code of the key whose UTF-8 bytes are t, or -1
    void prefetch(const fx::arrow::TextKey &key) const {
        __builtin_prefetch(records_ + (static_cast<size_t>(key.hash) & static_cast<size_t>(slots_ - 1)) * sizeof(Record));
    }
    int64_t find(std::string_view t, const fx::arrow::TextKey &key) const {
        const size_t mask = static_cast<size_t>(slots_ - 1);
        size_t s = static_cast<size_t>(key.hash) & mask;
        for (int64_t probes = 0; probes < slots_; ++probes, s = (s + 1) & mask) {
            Record r;
            std::memcpy(&r, records_ + s * sizeof(Record), sizeof r);
            if (r.code < 0) return -1;
            if (r.hash != key.hash || r.size != static_cast<int64_t>(key.size)) continue;
            if (key.is_short()) {
                if (r.a == key.a && r.b == key.b) return r.code;
            } else if (r.start >= 0 && r.start <= blob_ - r.size && fx::arrow::same_bytes(data_ + r.start, t.data(), t.size())) {
                return r.code;
            }
        }
        return -1;
    }

  private:
    struct Record {
        uint64_t hash, a, b;
        int64_t code, start, size;
    };
    static constexpr size_t kHeader = 16;
    int64_t slots_ = 1, blob_ = 0;
    const char *records_ = nullptr, *data_ = nullptr;
};

}  // namespace quimbel
