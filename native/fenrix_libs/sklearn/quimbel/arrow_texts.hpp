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
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// The arrays of X's columns when X is a frame of one column at least, each of
// them Arrow texts; None otherwise. Each is taken as the frame stores it, by
// position: a Series per column (as items() makes them) costs more than the
// reading of a few hundred thousand rows, and nothing here writes to them.
inline py::object arrow_columns(py::handle X) {
    if (!fx::forms::is_frame(X)) return py::none();
    const Py_ssize_t m = fx::length(X.attr("columns"));
    if (m == 0) return py::none();
    // pandas 2.2 to 3.1 hand the stored array out by position; another release may not.
    // Asked of the class: the frame's own attributes include its columns by name.
    py::object stored = py::getattr(py::type::handle_of(X), "_get_column_array", py::none());
    py::tuple columns(m);
    for (Py_ssize_t j = 0; j < m; ++j) {
        py::object values = stored.is_none()
                                ? X.attr("iloc").attr("__getitem__")(py::make_tuple(py::slice(py::none(), py::none(), py::none()), j))
                                      .attr("array")
                                : stored(X, j);
        if (!is_arrow_text_dtype(values.attr("dtype"))) return py::none();
        columns[static_cast<size_t>(j)] = std::move(values);
    }
    return std::move(columns);
}

// The Arrow memory of one pandas column's array, or false when it is not held
// where it can be read.
inline bool read_array(py::handle values, TextColumn &out) {
    const py::handle extension = fx::once([] { return py::module_::import("pandas.arrays").attr("ArrowExtensionArray"); });
    if (!fx::isinstance(values, extension)) return false;
    return fx::arrow::read_texts(values.attr("__arrow_array__")(), out);
}

// The Arrow memory of the arrays arrow_columns gave, each of `rows` rows; false
// when one is not read natively (the plain way then answers).
inline bool read_columns(py::handle arrays, Py_ssize_t rows, std::vector<TextColumn> &columns) {
    const py::tuple all = fx::snapshot(arrays);
    columns.assign(static_cast<size_t>(all.size()), TextColumn());
    for (size_t j = 0; j < columns.size(); ++j)
        if (!read_array(all[j], columns[j]) || columns[j].length != rows) return false;
    return !columns.empty();
}

// ---------------------------------------------------------------- distinct texts

// Whether an open-addressing table of texts with `used` of its `slots` filled
// is to grow. While it fits the second-level cache it is kept sparse, so that
// a text is nearly always found at the first slot it looks at: the row's path
// then takes no branch it mispredicts, which costs more than the memory (at
// one slot in `sparse`; bench_ordinal_encoder). Past that, half of its slots,
// where each lookup's memory access costs more than a branch.
inline bool texts_fill(size_t used, size_t slots, size_t sparse) {
    constexpr size_t kCached = size_t(1) << 15;
    return used * (slots <= kCached ? sparse : 2) > slots;
}

// The distinct texts of a column by their bytes, each given an id in order of
// first appearance. Open addressing over slots of two words (fx::arrow::TextKey),
// the ids beside them, a sixteenth of them used while the table is cached (a
// text is found at its first slot 32 times in 33), half of them past that: a
// short text is found by comparing words, a longer one's bytes, copied side by
// side, are compared too.
class DistinctTexts {
  public:
    // `expected` texts fit without growing it (a thousand or so: each growth
    // inserts every text again)
    explicit DistinctTexts(size_t expected = 0) {
        unsigned bits = 6;
        while (bits < 20 && texts_fill(expected, size_t(1) << bits, kSparse)) ++bits;
        resize(bits);
    }
    int64_t find_or_add(std::string_view t) { return find_or_add(t, fx::arrow::text_key(t.data(), t.size())); }
    int64_t find_or_add(std::string_view t, fx::arrow::TextKey key) {
        return find_or_add_from(static_cast<size_t>(key.hash) & mask_, t, key.hash, key.a, key.b);
    }
    // The ids of a batch's rows that hold a value: id(q, its id) for row q, in
    // order. What the row's path reads of the table (its slots, ids and size) is
    // held in locals, read again after an addition, which may have grown it:
    // read through `this`, each row would load them again behind the stores of
    // the ids. The first slot is looked at here, the rest out of line (most
    // texts are found at the first).
    template <typename Id> FX_ARROW_INLINE void find_or_add(const fx::arrow::KeyBatch &batch, Id &&id) {
        const Slot *slots = slots_.data();
        const int32_t *ids = ids_.data();
        size_t mask = mask_;
        batch.each_valid([&](int q) __attribute__((always_inline)) {
            const fx::arrow::TextKey &key = batch.keys[q];
            const size_t i = static_cast<size_t>(key.hash) & mask;
            const Slot &s = slots[i];
            // a short text's words are the text: found when the slot holds them (one
            // branch); a longer one's bytes are compared out of line
            if (__builtin_expect((((s.a ^ key.a) | (s.b ^ key.b)) == 0) & key.is_short(), 1)) {
                id(q, ids[i]);
                return;
            }
            id(q, find_or_add_from(i, batch.text(q), key.hash, key.a, key.b));
            slots = slots_.data();
            ids = ids_.data();
            mask = mask_;
        });
    }
    size_t size() const { return starts_.size(); }
    std::string_view text(int64_t id) const {
        const size_t i = static_cast<size_t>(id);
        return std::string_view(bytes_.data() + starts_[i], sizes_[i]);
    }

    // The ids in the texts' order: their bytes' order, which for UTF-8 is the
    // order of code points, as Python orders texts. Each text is first told by
    // its first sixteen bytes as two big-endian words (zero after its end),
    // which order most texts without reading them again.
    std::vector<int64_t> sorted() const {
        struct Head {
            uint64_t hi, lo;
            int64_t id;
        };
        std::vector<Head> heads(size());
        for (size_t i = 0; i < heads.size(); ++i) {
            const std::string_view t = text(static_cast<int64_t>(i));
            unsigned char bytes[16] = {};
            std::memcpy(bytes, t.data(), t.size() < 16 ? t.size() : 16);
            uint64_t hi = 0, lo = 0;
            for (int k = 0; k < 8; ++k) {
                hi = hi << 8 | bytes[k];
                lo = lo << 8 | bytes[8 + k];
            }
            heads[i] = Head{hi, lo, static_cast<int64_t>(i)};
        }
        // equal heads: the texts agree on their first sixteen bytes, zero-padded, so
        // comparing them whole (a shorter one that is a prefix first) decides
        std::sort(heads.begin(), heads.end(), [&](const Head &x, const Head &y) {
            if (x.hi != y.hi) return x.hi < y.hi;
            if (x.lo != y.lo) return x.lo < y.lo;
            return text(x.id) < text(y.id);
        });
        std::vector<int64_t> order(heads.size());
        for (size_t i = 0; i < heads.size(); ++i) order[i] = heads[i].id;
        return order;
    }

  private:
    struct Slot {
        uint64_t a, b;
    };
    static constexpr uint64_t kEmpty = uint64_t(0xFE) << 56;  // a second word no key has
    static constexpr size_t kSparse = 16;                     // slots a text while the table is cached

    bool same(int32_t id, std::string_view t) const {
        const size_t i = static_cast<size_t>(id);
        return sizes_[i] == t.size() && fx::arrow::same_bytes(bytes_.data() + starts_[i], t.data(), t.size());
    }
    // the key as words, in registers: a key passed whole would be packed on the row's path
    __attribute__((noinline)) int64_t find_or_add_from(size_t i, std::string_view t, uint64_t hash, uint64_t a,
                                                       uint64_t b) {
        const fx::arrow::TextKey key{hash, a, b};
        for (;; i = (i + 1) & mask_) {
            const Slot &s = slots_[i];
            if (s.b == kEmpty) break;
            if (s.a == key.a && s.b == key.b && (key.is_short() || same(ids_[i], t))) return ids_[i];
        }
        if (starts_.size() >= static_cast<size_t>(INT32_MAX)) fx::raise(PyExc_ValueError, "too many distinct texts in a column");
        const int32_t id = static_cast<int32_t>(starts_.size());
        starts_.push_back(bytes_.size());
        sizes_.push_back(t.size());
        if (!t.empty()) bytes_.append(t.data(), t.size());  // an empty text may point nowhere
        hashes_.push_back(key.hash);
        slots_[i] = Slot{key.a, key.b};
        ids_[i] = id;
        if (texts_fill(starts_.size(), slots_.size(), kSparse)) resize(bits_ + 1);
        return id;
    }
    void resize(unsigned bits) {
        bits_ = bits;
        mask_ = (size_t(1) << bits) - 1;
        std::vector<Slot> old;
        std::vector<int32_t> old_ids;
        old.swap(slots_);
        old_ids.swap(ids_);
        slots_.assign(mask_ + 1, Slot{0, kEmpty});
        ids_.assign(mask_ + 1, -1);
        for (size_t k = 0; k < old.size(); ++k) {
            if (old[k].b == kEmpty) continue;
            size_t i = static_cast<size_t>(hashes_[static_cast<size_t>(old_ids[k])]) & mask_;
            while (slots_[i].b != kEmpty) i = (i + 1) & mask_;
            slots_[i] = old[k];
            ids_[i] = old_ids[k];
        }
    }
    std::vector<Slot> slots_;
    std::vector<int32_t> ids_;  // beside the slots
    std::string bytes_;         // the texts side by side
    std::vector<size_t> starts_, sizes_;
    std::vector<uint64_t> hashes_;  // by id, for growing the table
    unsigned bits_ = 0;
    size_t mask_ = 0;
};

constexpr int64_t kMissing = -1;

// Each row of a column told, once: emit(row, v) with v what `resolve` gives for
// the row's text, or gap(row) for a row without one (so that the row's path
// asks nothing of v), texts resolved in the order of their rows.
// resolve(batch, value) calls value(q, v) for each row q of a batch
// (fx::arrow::KeyBatch) that holds a value, in order. A dictionary's entries
// are resolved once each, when first met, unless the chunk is short beside its
// dictionary.
template <typename Resolve, typename Emit, typename Gap>
void each_row(const TextColumn &column, Resolve &&resolve, Emit &&emit, Gap &&gap) {
    int64_t row = 0;
    std::vector<int64_t> memo;
    constexpr int64_t kUnset = INT64_MIN;
    for (const fx::arrow::Chunk &c : column.chunks) {
        const int64_t n = c.length();
        if (!c.dictionary) {
            fx::arrow::each_key_batch(c.texts, [&](const fx::arrow::KeyBatch &b) __attribute__((always_inline)) {
                const int64_t at = row + b.first;
                fx::arrow::each_bit(b.gaps(), [&](int q) { gap(at + q); });
                resolve(b, [&](int q, int64_t v) __attribute__((always_inline)) { emit(at + q, v); });
            });
            row += n;
            continue;
        }
        const int64_t size = c.texts.extent.length;
        const bool remember = n >= size / 4;
        if (remember) memo.assign(static_cast<size_t>(size), kUnset);
        // a text's key may read up to the end of the dictionary's data
        const char *const end = c.texts.data + c.texts.data_size;
        auto entry = [&](int64_t at) {
            if (!c.texts.extent.valid(at)) return kMissing;
            const std::string_view t = c.texts.text(at);
            const fx::arrow::TextKey key = fx::arrow::text_key(t.data(), t.size(), static_cast<size_t>(end - t.data()));
            int64_t value = kMissing;
            resolve(fx::arrow::KeyBatch{&c.texts, at, 1, 1, &key}, [&value](int, int64_t v) { value = v; });
            return value;
        };
        auto missing = [&](int64_t i) __attribute__((always_inline)) { gap(row + i); };
        // an entry of the dictionary without value is a gap too
        auto told = [&](int64_t i, int64_t v) __attribute__((always_inline)) {
            if (v == kMissing)
                gap(row + i);
            else
                emit(row + i, v);
        };
        if (remember)
            fx::arrow::each_index(
                c.indices, size,
                [&](int64_t i, int64_t at) __attribute__((always_inline)) {
                    int64_t &m = memo[static_cast<size_t>(at)];
                    if (m == kUnset) m = entry(at);
                    told(i, m);
                },
                missing);
        else
            fx::arrow::each_index(
                c.indices, size, [&](int64_t i, int64_t at) { told(i, entry(at)); }, missing);
        row += n;
    }
}

// each_row's resolve of each text's id among a column's distinct texts
inline auto add_to(DistinctTexts &distinct) {
    return [&distinct](const fx::arrow::KeyBatch &batch, auto &&value) __attribute__((always_inline)) {
        distinct.find_or_add(batch, value);
    };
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
        column, add_to(distinct), [&](int64_t row, int64_t id) { ids[static_cast<size_t>(row)] = id; },
        [&](int64_t row) { ids[static_cast<size_t>(row)] = kMissing; });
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
        if (is_arrow_text_dtype(dtype) && read_array(column.attr("array"), texts) && texts.length == fx::length(column))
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
// records of the keys' two words (fx::arrow::TextKey) and their codes, filled
// as texts_fill allows,
//
//   int64 format, slots (a power of two), blob size
//   record[slots]: uint64 a, b   a key's words; b kEmpty for an empty slot, and
//                                for a longer text kLongText with its start in
//                                the blob in the low bits (a: its hash)
//                  int64 code
//   blob: each longer text as its int64 size and its bytes
//
// It is read back as it is found: a kept index of another format (another
// hash) is built again, and a longer text's size and bytes are checked to lie
// within the blob before they are compared.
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
        while (texts_fill(texts.size(), static_cast<size_t>(slots), kSparse)) slots *= 2;
        for (std::string_view t : texts)
            if (t.size() >= 16) blob += 8 + static_cast<int64_t>(t.size());
        const size_t bytes = kHeader + static_cast<size_t>(slots) * kRecord + static_cast<size_t>(blob);
        py::object out = fx::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes)));
        char *p = PyBytes_AS_STRING(out.ptr());
        const int64_t header[3] = {kFormat, slots, blob};
        std::memcpy(p, header, sizeof header);
        std::vector<uint64_t> records(static_cast<size_t>(slots) * 3, 0);
        for (int64_t s = 0; s < slots; ++s) records[static_cast<size_t>(3 * s + 1)] = kEmpty;
        char *data = p + kHeader + static_cast<size_t>(slots) * kRecord;
        int64_t at = 0;
        for (size_t i = 0; i < texts.size(); ++i) {
            const std::string_view t = texts[i];
            const fx::arrow::TextKey key = fx::arrow::text_key(t.data(), t.size());
            size_t s = static_cast<size_t>(key.hash) & static_cast<size_t>(slots - 1);
            while (records[3 * s + 1] != kEmpty) s = (s + 1) & static_cast<size_t>(slots - 1);
            records[3 * s] = key.a;
            records[3 * s + 1] = key.is_short() ? key.b : fx::arrow::kLongText | static_cast<uint64_t>(at);
            records[3 * s + 2] = static_cast<uint64_t>(codes[i]);
            if (!key.is_short()) {
                const int64_t size = static_cast<int64_t>(t.size());
                std::memcpy(data + at, &size, 8);
                std::memcpy(data + at + 8, t.data(), t.size());
                at += 8 + size;
            }
        }
        std::memcpy(p + kHeader, records.data(), records.size() * 8);
        return out;
    }

    // Reads a kept index; false when it is not one of the layout above.
    bool read(py::handle kept) {
        if (!PyBytes_CheckExact(kept.ptr())) return false;
        const char *p = PyBytes_AS_STRING(kept.ptr());
        const int64_t size = PyBytes_GET_SIZE(kept.ptr());
        if (size < static_cast<int64_t>(kHeader)) return false;
        int64_t header[3];
        std::memcpy(header, p, sizeof header);
        slots_ = header[1];
        blob_ = header[2];
        if (header[0] != kFormat || slots_ < 1 || slots_ > (int64_t(1) << 40) || (slots_ & (slots_ - 1)) ||
            blob_ < 0 || blob_ > size || size != static_cast<int64_t>(kHeader) + slots_ * static_cast<int64_t>(kRecord) + blob_)
            return false;
        records_ = p + kHeader;
        data_ = records_ + slots_ * kRecord;
        return true;
    }

    // The codes of a batch's rows that hold a value: code(q, c) for row q, in
    // order, c the code of the key whose UTF-8 bytes are the row's text, or -1.
    // The index's place and size are held in locals (a code written might
    // otherwise be them, for the compiler). The first slot is looked at here,
    // the rest out of line (most texts are found at the first).
    template <typename Code> FX_ARROW_INLINE void find(const fx::arrow::KeyBatch &batch, Code &&code) const {
        const Reader r{records_, data_, static_cast<size_t>(slots_ - 1), static_cast<uint64_t>(blob_)};
        batch.each_valid([&](int q) __attribute__((always_inline)) {
            const fx::arrow::TextKey &key = batch.keys[q];
            // a short text's key is the text: its bytes are read only for a longer one
            const std::string_view t = key.is_short() ? std::string_view() : batch.text(q);
            const size_t s = static_cast<size_t>(key.hash) & r.mask;
            const int64_t c = r.match(s, t, key);
            code(q, c != kOther ? c : r.find_from(s, t, key.hash, key.a, key.b));
        });
    }

  private:
    static constexpr size_t kHeader = 24, kRecord = 24;
    // what the first word holds: the layout and the hash (fx::arrow::text_key)
    // an index was built with; another is built again
    static constexpr int64_t kFormat = 0x3278646e49747854;  // "TxtIndx2"
    static constexpr int64_t kOther = -2;
    static constexpr uint64_t kEmpty = uint64_t(0xFE) << 56;  // a second word no key has
    static constexpr size_t kSparse = 4;  // slots a text while cached: the index is kept, and pickled

    static uint64_t word(const char *at) {
        uint64_t v;
        std::memcpy(&v, at, sizeof v);
        return v;
    }
    struct Reader {
        const char *records, *data;
        size_t mask;
        uint64_t blob;

        // the code at slot s when its key is the text's, -1 when the slot is empty,
        // kOther when it holds another text
        FX_ARROW_INLINE int64_t match(size_t s, std::string_view t, fx::arrow::TextKey key) const {
            const char *r = records + s * kRecord;
            const uint64_t a = word(r), b = word(r + 8);
            if (a == key.a && b == key.b && key.is_short()) return code_at(r);
            if (b == kEmpty) return -1;
            if (key.is_short() || a != key.a || (b & fx::arrow::kLongText) != fx::arrow::kLongText) return kOther;
            const uint64_t at = b & ~fx::arrow::kLongText;  // a longer text: its size and bytes in the blob
            if (at > blob || blob - at < 8) return kOther;
            const uint64_t size = word(data + at);
            if (size != t.size() || size > blob - at - 8 || !fx::arrow::same_bytes(data + at + 8, t.data(), t.size()))
                return kOther;
            return code_at(r);
        }
        static int64_t code_at(const char *record) {
            const int64_t code = static_cast<int64_t>(word(record + 16));
            return code < 0 ? kOther : code;  // a spoiled code passes for another text
        }
        __attribute__((noinline)) int64_t find_from(size_t s, std::string_view t, uint64_t hash, uint64_t a,
                                                    uint64_t b) const {
            const fx::arrow::TextKey key{hash, a, b};
            for (size_t probes = 1; probes <= mask; ++probes) {  // a spoiled index may have no empty slot
                s = (s + 1) & mask;
                const int64_t code = match(s, t, key);
                if (code != kOther) return code;
            }
            return -1;
        }
    };

    int64_t slots_ = 1, blob_ = 0;
    const char *records_ = nullptr, *data_ = nullptr;
};

}  // namespace quimbel
