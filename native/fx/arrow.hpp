// fx/arrow.hpp -- Arrow text arrays read in place, through pyarrow's buffers
//
// A pyarrow string (int32 offsets) or large_string (int64 offsets) array is a
// validity bitmap, offsets and UTF-8 data; a dictionary array is integer
// indices (with their own validity) into such an array. Reading those buffers
// directly costs a few nanoseconds a cell, where turning each cell into a
// Python str costs some fifty.
//
// pyarrow does not check what an array built from buffers claims (its offsets
// may leave the data, an index its dictionary), so nothing is taken on trust:
// every buffer's size is checked against the array's offset and length when it
// is read, and each row's offsets (each index) against the data (the
// dictionary) when the row is reached. What fails raises a ValueError.
//
// A TextColumn holds the pyarrow objects that own the memory it points into;
// its pointers are used only while it lives, within one call.
#pragma once
#include "runtime.hpp"
#include "host.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// what a row's work calls, inlined into the loop over the rows
#define FX_ARROW_INLINE __attribute__((always_inline)) inline

namespace FX_HIDDEN fx {
namespace arrow {

struct Handles {
    py::handle ChunkedArray, StringArray, LargeStringArray, DictionaryArray, Buffer;
    // the integer arrays a dictionary's indices may be, with their width in bytes and sign
    struct IndexClass {
        py::handle cls;
        int width;
        bool is_signed;
    };
    std::vector<IndexClass> indices;
};
// pyarrow's classes, imported at first use (a caller meets Arrow memory only
// once pandas has imported pyarrow)
inline const Handles &handles() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Handles> storage;
    return storage
        .call_once_and_store_result([] {
            Handles h;
            py::module_ pa = py::module_::import("pyarrow");
            h.ChunkedArray = leak(pa.attr("ChunkedArray"));
            h.StringArray = leak(pa.attr("StringArray"));
            h.LargeStringArray = leak(pa.attr("LargeStringArray"));
            h.DictionaryArray = leak(pa.attr("DictionaryArray"));
            h.Buffer = leak(pa.attr("Buffer"));
            const struct {
                const char *name;
                int width;
                bool is_signed;
            } ints[] = {{"Int8Array", 1, true},   {"Int16Array", 2, true},   {"Int32Array", 4, true},
                        {"Int64Array", 8, true},  {"UInt8Array", 1, false},  {"UInt16Array", 2, false},
                        {"UInt32Array", 4, false}, {"UInt64Array", 8, false}};
            for (const auto &i : ints) h.indices.push_back({leak(pa.attr(i.name)), i.width, i.is_signed});
            return h;
        })
        .get_stored();
}

[[noreturn]] inline void refuse(const std::string &what) {
    raise(PyExc_ValueError, "a pyarrow text array whose buffers do not hold what it claims: " + what);
}

// One buffer of an array: its address and size, or none. False when it is not
// memory this process can read (a device buffer, something not a Buffer).
inline bool read_buffer(py::handle buffer, const unsigned char *&data, int64_t &size, py::list &owners) {
    data = nullptr;
    size = 0;
    if (buffer.is_none()) return true;
    if (!py::type::handle_of(buffer).is(handles().Buffer)) return false;
    if (!truthy(buffer.attr("is_cpu"))) return false;
    const int64_t address = static_cast<int64_t>(index(buffer.attr("address")));
    size = static_cast<int64_t>(index(buffer.attr("size")));
    if (size < 0 || (size > 0 && address == 0)) refuse("a buffer of negative size or no address");
    data = reinterpret_cast<const unsigned char *>(static_cast<uintptr_t>(address));
    owners.append(buffer);
    return true;
}

// The low `bits` bits of a word set (0 <= bits <= 64).
inline uint64_t low_bits(int bits) { return bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1; }

// An array's offset and length, checked; the validity bitmap checked to cover them.
struct Extent {
    int64_t offset = 0, length = 0;
    const unsigned char *validity = nullptr;  // null: every row holds a value

    bool valid(int64_t i) const {
        if (!validity) return true;
        const int64_t b = offset + i;
        return (validity[b >> 3] >> (b & 7)) & 1;
    }
    // Bit q of the result: whether row first + q holds a value, for q < rows
    // (1 <= rows <= 64, the rows within the array). Reads only the bitmap's
    // bytes that hold those rows.
    uint64_t valid_bits(int64_t first, int rows) const {
        const uint64_t all = low_bits(rows);
        if (!validity) return all;
        const int64_t b = offset + first;
        const unsigned char *p = validity + (b >> 3);
        const int shift = static_cast<int>(b & 7), bytes = (shift + rows + 7) / 8;  // at most 9
        uint64_t low = 0;
        if (bytes >= 8)
            std::memcpy(&low, p, 8);
        else
            for (int k = 0; k < bytes; ++k) low |= uint64_t(p[k]) << (8 * k);
        uint64_t bits = low >> shift;
        if (bytes == 9) bits |= uint64_t(p[8]) << (64 - shift);  // shift > 0 there
        return bits & all;
    }
};

inline bool read_extent(py::handle array, const py::list &buffers, Extent &e, py::list &owners) {
    e.offset = static_cast<int64_t>(index(array.attr("offset")));
    e.length = static_cast<int64_t>(length(array));
    // bounded so that no size computed from them overflows
    if (e.offset < 0 || e.length < 0 || e.offset > (int64_t(1) << 56) - e.length) refuse("an offset or length out of range");
    int64_t size = 0;
    if (!read_buffer(buffers[0], e.validity, size, owners)) return false;
    if (e.validity && e.length > 0 && size < (e.offset + e.length + 7) / 8) refuse("a validity bitmap shorter than the array");
    if (e.length == 0) e.validity = nullptr;
    return true;
}

// A string or large_string array.
struct TextArray {
    Extent extent;
    const unsigned char *offsets = nullptr;
    const char *data = nullptr;
    int64_t data_size = 0;
    bool wide = false;  // int64 offsets (large_string)

    int64_t offset_at(int64_t i) const {  // i in [0, offset + length]
        if (wide) {
            int64_t v;
            std::memcpy(&v, offsets + i * 8, 8);
            return v;
        }
        int32_t v;
        std::memcpy(&v, offsets + i * 4, 4);
        return v;
    }
    // the bytes of row i, a row that holds a value
    std::string_view text(int64_t i) const {
        const int64_t at = extent.offset + i, start = offset_at(at), end = offset_at(at + 1);
        if (start < 0 || end < start || end > data_size) refuse("offsets outside the data");
        return std::string_view(data + start, static_cast<size_t>(end - start));
    }
};

inline bool read_text_array(py::handle array, bool wide, TextArray &t, py::list &owners) {
    py::list buffers = array.attr("buffers")();
    if (buffers.size() != 3) return false;
    t.wide = wide;
    if (!read_extent(array, buffers, t.extent, owners)) return false;
    int64_t offsets_size = 0;
    const unsigned char *data = nullptr;
    if (!read_buffer(buffers[1], t.offsets, offsets_size, owners) || !read_buffer(buffers[2], data, t.data_size, owners))
        return false;
    // no data (every text empty or missing) reads as empty data: no arithmetic on a null pointer
    t.data = data ? reinterpret_cast<const char *>(data) : "";
    if (t.extent.length > 0 && (!t.offsets || offsets_size / (wide ? 8 : 4) < t.extent.offset + t.extent.length + 1))
        refuse("offsets shorter than the array");
    return true;
}

// A dictionary's integer indices.
struct IndexArray {
    Extent extent;
    const unsigned char *data = nullptr;
    int width = 4;
    bool is_signed = true;
};

// index(i, at) for each row i of the indices that holds a value, `at` checked to
// lie below `size`, and missing(i) for each other, in order.
template <typename Index, bool Nulls, typename Found, typename Missing>
void each_index_of(const IndexArray &x, int64_t size, Found &&found, Missing &&missing) {
    const unsigned char *p = x.data + x.extent.offset * static_cast<int64_t>(sizeof(Index));
    for (int64_t i = 0; i < x.extent.length; ++i) {
        if (Nulls && !x.extent.valid(i)) {
            missing(i);
            continue;
        }
        Index v;
        std::memcpy(&v, p + i * static_cast<int64_t>(sizeof(Index)), sizeof v);
        // an unsigned index above INT64_MAX reads as negative
        const int64_t at = static_cast<int64_t>(v);
        if (at < 0 || at >= size) refuse("a dictionary index outside its dictionary");
        found(i, at);
    }
}

template <typename Found, typename Missing>
void each_index(const IndexArray &x, int64_t size, Found &&found, Missing &&missing) {
    auto with = [&](auto index) {
        using Index = decltype(index);
        if (x.extent.validity)
            each_index_of<Index, true>(x, size, found, missing);
        else
            each_index_of<Index, false>(x, size, found, missing);
    };
    switch (x.width) {
        case 1: return x.is_signed ? with(int8_t{}) : with(uint8_t{});
        case 2: return x.is_signed ? with(int16_t{}) : with(uint16_t{});
        case 4: return x.is_signed ? with(int32_t{}) : with(uint32_t{});
        default: return x.is_signed ? with(int64_t{}) : with(uint64_t{});
    }
}

// One chunk: texts, or indices into a dictionary of texts.
struct Chunk {
    bool dictionary = false;
    TextArray texts;  // the chunk's texts, or its dictionary
    IndexArray indices;
    int64_t length() const { return dictionary ? indices.extent.length : texts.extent.length; }
};

struct TextColumn {
    std::vector<Chunk> chunks;
    int64_t length = 0;
    py::list owners;  // the arrays and buffers the pointers lie in, held while the column is read
};

// A pyarrow array of texts: string, large_string, or a dictionary of either with integer indices.
inline bool read_chunk(py::handle array, Chunk &c, py::list &owners) {
    const Handles &h = handles();
    py::handle cls = py::type::handle_of(array);
    owners.append(array);
    if (cls.is(h.StringArray) || cls.is(h.LargeStringArray)) return read_text_array(array, cls.is(h.LargeStringArray), c.texts, owners);
    if (!cls.is(h.DictionaryArray)) return false;
    c.dictionary = true;
    py::object dictionary = array.attr("dictionary"), indices = array.attr("indices");
    owners.append(dictionary);
    owners.append(indices);
    py::handle dcls = py::type::handle_of(dictionary), icls = py::type::handle_of(indices);
    if (!dcls.is(h.StringArray) && !dcls.is(h.LargeStringArray)) return false;
    if (!read_text_array(dictionary, dcls.is(h.LargeStringArray), c.texts, owners)) return false;
    const Handles::IndexClass *ic = nullptr;
    for (const auto &i : h.indices)
        if (icls.is(i.cls)) ic = &i;
    if (!ic) return false;
    py::list buffers = indices.attr("buffers")();
    if (buffers.size() != 2) return false;
    IndexArray &x = c.indices;
    x.width = ic->width;
    x.is_signed = ic->is_signed;
    if (!read_extent(indices, buffers, x.extent, owners)) return false;
    if (x.extent.length != static_cast<int64_t>(length(array))) refuse("indices of another length than the array");
    int64_t size = 0;
    if (!read_buffer(buffers[1], x.data, size, owners)) return false;
    if (x.extent.length > 0 && (!x.data || size / x.width < x.extent.offset + x.extent.length))
        refuse("indices shorter than the array");
    return true;
}

// A pyarrow ChunkedArray or Array of texts read into `out`, chunk by chunk;
// false when it is something else (nothing of it is then used). Raises a
// ValueError when a buffer is too small for what the array claims.
inline bool read_texts(py::handle array, TextColumn &out) {
    out = TextColumn();
    const Handles &h = handles();
    py::tuple chunks;
    if (py::type::handle_of(array).is(h.ChunkedArray)) {
        chunks = snapshot(array.attr("chunks"));
        out.owners.append(array);
    } else {
        chunks = py::make_tuple(array);
    }
    out.chunks.resize(static_cast<size_t>(chunks.size()));
    for (size_t i = 0; i < out.chunks.size(); ++i) {
        if (!read_chunk(chunks[i], out.chunks[i], out.owners)) {
            out = TextColumn();
            return false;
        }
        out.length += out.chunks[i].length();
    }
    return true;
}

// A text's hash: its bytes read as 64-bit words, each pair of words mixed by
// the full 128-bit product of the two (a multiply-fold, as fast hash families
// for short keys do), the halves of that product mixed by a second one. Each
// bit of the product's upper half depends on every bit of both factors, and
// the second product spreads the first one's halves over all 64 bits, low
// bits included: texts that differ in a single byte, anywhere, land in
// unrelated buckets of any power-of-two table. The product is computed
// exactly on every platform (with or without a 128-bit type), so a hash kept
// in fitted state is the same everywhere.
struct Product {
    uint64_t low, high;
};
FX_ARROW_INLINE Product multiply(uint64_t a, uint64_t b) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    // the one instruction, its operands named: GCC's 128-bit type took the
    // halves through the stack in the row loops (half their time)
    uint64_t low, high;
    __asm__("mulq %3" : "=a"(low), "=d"(high) : "a"(a), "rm"(b) : "cc");
    return Product{low, high};
#elif defined(__SIZEOF_INT128__)
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return Product{static_cast<uint64_t>(r), static_cast<uint64_t>(r >> 64)};
#else
    const uint64_t al = a & 0xFFFFFFFFu, ah = a >> 32, bl = b & 0xFFFFFFFFu, bh = b >> 32;
    const uint64_t ll = al * bl, lh = al * bh, hl = ah * bl, hh = ah * bh;
    const uint64_t mid = (ll >> 32) + (lh & 0xFFFFFFFFu) + (hl & 0xFFFFFFFFu);
    return Product{(ll & 0xFFFFFFFFu) | (mid << 32), hh + (lh >> 32) + (hl >> 32) + (mid >> 32)};
#endif
}

FX_ARROW_INLINE uint64_t fold(uint64_t a, uint64_t b) {
    const Product p = multiply(a, b);
    return p.low ^ p.high;
}

// Odd constants of evenly mixed bits. A word equal to one of them would make its
// product 0 whatever the other word holds; as text none of them is UTF-8.
constexpr uint64_t kMix0 = 0xA0761D6478BD642Full, kMix1 = 0xE7037ED1A0B428DBull, kMix2 = 0x8EBC6AF09C88C6E3ull,
                   kMix3 = 0x589965CC75374CC3ull;

// the hash of two words that hold a text whole
FX_ARROW_INLINE uint64_t mix(uint64_t a, uint64_t b) {
    const Product p = multiply(a ^ kMix0, b ^ kMix1);
    return fold(p.low ^ kMix2, p.high ^ kMix3);
}

// A text's hash and two words that stand for it. A text of fifteen bytes at most
// is held whole by the words, zero-padded, its size in the top byte of the second
// (which holds seven bytes at most): two such texts are equal exactly when their
// words are, so a lookup compares them without reading the text again. A longer
// text's words are its hash and kLongText.
constexpr uint64_t kLongText = uint64_t(0xFF) << 56;
struct TextKey {
    uint64_t hash, a, b;
    bool is_short() const { return b < kLongText; }
};

// Sixteen bytes set, then sixteen clear: the eight bytes from kWindow + 16 - n
// keep the low n bytes of a word (n <= 16, eight at most), those from
// kWindow + 24 - n the low n - 8 (none for n <= 8). A mask is then one load,
// with neither a branch nor a table index to compute.
alignas(32) inline constexpr unsigned char kWindow[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The key of a text of fewer than sixteen bytes at p, with sixteen bytes readable
// from p: two whole words, the bytes past the text masked off.
FX_ARROW_INLINE TextKey short_text_key(const char *p, size_t n) {
    uint64_t a, b, keep_a, keep_b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    std::memcpy(&keep_a, kWindow + 16 - n, 8);
    std::memcpy(&keep_b, kWindow + 24 - n, 8);
    a &= keep_a;
    b = (b & keep_b) | (uint64_t(n) << 56);
    return TextKey{mix(a, b), a, b};
}

__attribute__((noinline)) inline TextKey long_text_key(const char *p, size_t n) {
    auto word = [p](size_t at) {
        uint64_t w;
        std::memcpy(&w, p + at, 8);
        return w;
    };
    uint64_t seed = kMix2 ^ (uint64_t(n) * kMix3);
    size_t i = 0;
    for (; n - i > 16; i += 16) seed = fold(word(i) ^ kMix1, word(i + 8) ^ seed);
    // the last sixteen bytes, overlapping
    const uint64_t hash = mix(word(n - 16), word(n - 8) ^ seed);
    return TextKey{hash, hash, kLongText};
}

// The key of a text of sixteen bytes or more (its hash), or of a shorter one with
// fewer than sixteen bytes readable (the end of a buffer), whose bytes are read in
// pieces that stay within it: the same words as short_text_key's. Out of the rows'
// loop, which these seldom reach.
__attribute__((noinline)) inline TextKey other_text_key(const char *p, size_t n) {
    if (n >= 16) return long_text_key(p, n);
    uint64_t a = 0, b = 0;
    if (n >= 8) {
        std::memcpy(&a, p, 8);
        if (n > 8) {  // bytes 8 .. n-1
            std::memcpy(&b, p + n - 8, 8);
            b >>= 8 * (16 - n);
        }
    } else if (n >= 4) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + n - 4, 4);
        a = lo | ((uint64_t(hi) >> (8 * (8 - n))) << 32);  // bytes 0 .. 3, then 4 .. n-1
    } else {
        for (size_t i = 0; i < n; ++i) a |= uint64_t(uint8_t(p[i])) << (8 * i);
    }
    b |= uint64_t(n) << 56;
    return TextKey{mix(a, b), a, b};
}

// The key of the n bytes at p, of which `readable` bytes from p lie in memory
// that may be read (readable >= n).
FX_ARROW_INLINE TextKey text_key(const char *p, size_t n, size_t readable) {
    if (__builtin_expect(n < 16 && readable >= 16, 1)) return short_text_key(p, n);
    return other_text_key(p, n);
}

// the key of n bytes that may be all there is to read
FX_ARROW_INLINE TextKey text_key(const char *p, size_t n) { return text_key(p, n, n); }

// The rows of a text array in batches of at most kBatch rows (a batch's rows
// are bits of a word). The keys of a batch are all computed before any is looked
// up: a loop of arithmetic alone, then one of lookups alone, of which many are
// in flight at once (a row's key and lookup in one loop leave the processor
// waiting on the table's memory; bench_ordinal_encoder). A row without value
// gets the key of its bytes too, which no one reads: neither loop branches on
// the gaps, and the lookups visit the rows that hold a value through the bits
// of a word, so that no loop mispredicts them.
constexpr int kBatch = 64;

// The places q < rows of a batch's rows whose bit in `bits` is set, in order: f(q).
template <typename F> FX_ARROW_INLINE void each_bit(uint64_t bits, F &&f) {
    for (; bits; bits &= bits - 1) f(__builtin_ctzll(bits));
}

struct KeyBatch {
    const TextArray *array;
    int64_t first;        // the batch's first row
    int rows;             // 1 .. kBatch
    uint64_t valid;       // bit q: row first + q holds a value
    const TextKey *keys;  // keys[q], row first + q's
    uint64_t gaps() const { return ~valid & low_bits(rows); }  // bit q: row first + q holds none
    // Row first + q's bytes (a row that holds a value), its offsets read and checked
    // again: what a lookup reads only for a longer text or one not found at once.
    std::string_view text(int q) const { return array->text(first + q); }
    // f(q) for each row that holds a value, in order: a batch without gaps row by
    // row, where the set bits cost each row a search
    template <typename F> FX_ARROW_INLINE void each_valid(F &&f) const {
        if (valid == low_bits(rows))
            for (int q = 0; q < rows; ++q) f(q);
        else
            each_bit(valid, f);
    }
};

// Each batch of a text array as batch(KeyBatch), in order of rows. Each row's
// offsets are checked as it is reached.
// Each variant a function of its own: inlined into the caller's other loops, the
// rows' loop lost registers to them and kept its counters in memory.
template <typename Offset, bool Nulls, typename Batch>
__attribute__((noinline)) void each_key_batch_of(const TextArray &t, Batch &&batch) {
    const int64_t n = t.extent.length;
    if (n == 0) return;
    const unsigned char *offsets = t.offsets + t.extent.offset * static_cast<int64_t>(sizeof(Offset));
    auto at = [offsets](int64_t i) {
        Offset v;
        std::memcpy(&v, offsets + i * static_cast<int64_t>(sizeof(Offset)), sizeof v);
        return static_cast<int64_t>(v);
    };
    const uint64_t size = static_cast<uint64_t>(t.data_size);
    TextKey keys[kBatch];
    int64_t start = at(0);
    if (static_cast<uint64_t>(start) > size) refuse("offsets outside the data");
    for (int64_t first = 0; first < n; first += kBatch) {
        const int rows = static_cast<int>(n - first < kBatch ? n - first : kBatch);
        for (int q = 0; q < rows; ++q) {
            const int64_t end = at(first + q + 1);
            // start <= end <= data_size, as one unsigned comparison (0 <= start <= data_size
            // holds: it is the first offset, checked above, or the end of the row before);
            // subtracted unsigned, so that an offset near INT64_MIN wraps rather than overflows.
            // A short text with sixteen bytes readable passes that comparison too.
            const uint64_t from = static_cast<uint64_t>(start), length = static_cast<uint64_t>(end) - from,
                           readable = size - from;
            if (__builtin_expect(length < 16 && readable >= 16, 1)) {
                keys[q] = short_text_key(t.data + from, length);
            } else {
                if (length > readable) refuse("offsets outside the data");
                keys[q] = other_text_key(t.data + from, length);
            }
            start = end;
        }
        const uint64_t valid = Nulls ? t.extent.valid_bits(first, rows) : low_bits(rows);
        batch(KeyBatch{&t, first, rows, valid, static_cast<const TextKey *>(keys)});
    }
}

template <typename Batch> void each_key_batch(const TextArray &t, Batch &&batch) {
    // arrays without a bitmap apart: a branch on it in each batch costs the loops a tenth
    const bool nulls = t.extent.validity != nullptr;
    if (t.wide)
        nulls ? each_key_batch_of<int64_t, true>(t, batch) : each_key_batch_of<int64_t, false>(t, batch);
    else
        nulls ? each_key_batch_of<int32_t, true>(t, batch) : each_key_batch_of<int32_t, false>(t, batch);
}

// Whether n bytes at a and at b are the same; short texts without a call to memcmp.
FX_ARROW_INLINE bool same_bytes(const char *a, const char *b, size_t n) {
    if (n <= 16) {
        uint64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
        if (n >= 8) {
            std::memcpy(&x0, a, 8);
            std::memcpy(&y0, b, 8);
            std::memcpy(&x1, a + n - 8, 8);
            std::memcpy(&y1, b + n - 8, 8);
        } else if (n >= 4) {
            uint32_t u, v;
            std::memcpy(&u, a, 4);
            std::memcpy(&v, b, 4);
            x0 = u;
            y0 = v;
            std::memcpy(&u, a + n - 4, 4);
            std::memcpy(&v, b + n - 4, 4);
            x1 = u;
            y1 = v;
        } else {
            for (size_t i = 0; i < n; ++i)
                if (a[i] != b[i]) return false;
            return true;
        }
        return ((x0 ^ y0) | (x1 ^ y1)) == 0;
    }
    if (n <= 32) {  // the first and the last sixteen bytes, overlapping
        uint64_t x[4], y[4];
        std::memcpy(x, a, 16);
        std::memcpy(y, b, 16);
        std::memcpy(x + 2, a + n - 16, 16);
        std::memcpy(y + 2, b + n - 16, 16);
        return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
    }
    return std::memcmp(a, b, n) == 0;
}

}  // namespace arrow
}  // namespace fx
