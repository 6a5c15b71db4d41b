// fenrix_libs.transformers.date_time.lurvane -- the date-part transformers
//
// Each class is a SmallDataColumnTransformer whose constructor hands the base a
// one-argument function: read the column, give one date part. A column is read
// as the date aggregation reads it (fx/date_fill.hpp): a datetime64 array's
// dates and ISO texts or Timestamps natively, the part computed from their
// counts, any other column through pandas' parse.
#include <fx/date_fill.hpp>
#include <fx/dates.hpp>
#include <fx/fx.hpp>

namespace py = pybind11;
namespace dates = fx::dates;

namespace {

constexpr const char *kFloat32Doc = R"(Transformer that converts datetime-like to float32 Unix timestamps.

The transformation is defined by a one-argument function passed to the parent
class: each date-time becomes the number of seconds since the Unix epoch
(1970-01-01 00:00:00 UTC) as a 32-bit float. Naive input date-times are taken
to be in UTC.

Positional and keyword arguments are forwarded to SmallDataColumnTransformer.
)";

// The new column stands beside the input: a float32 input widens to float64 unless the
// part is itself float32, and date-times stack with no float input. Texts are what
// the parts read; a missing value parses to NaT.
fx::Tags tags_of(dates::Part part) {
    fx::Tags tags = fx::Tags().sparse(false).string();
    if (part == dates::Part::Datetime) return tags.preserves_dtype({});
    if (part == dates::Part::FloatTimestamp32) return tags.preserves_floats();
    return tags.preserves_dtype({"float64"});
}

struct Handles {
    py::handle super_type;
};
Handles &handles() {
    static Handles h;  // filled by the module's init
    return h;
}

}  // namespace

FX_MODULE(lurvane, m) {
    fx::init_module(m);
    m.attr("datetime") = py::module_::import("datetime").attr("datetime");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    py::object Base =
        py::module_::import("fenrix_libs.transformers.ambrix").attr("SmallDataColumnTransformer");
    m.attr("SmallDataColumnTransformer") = Base;
    handles().super_type = fx::import_attr("builtins", "super");

    // covered by tests/transformers/date_time/lurvane/test_date_parts.py
    for (const dates::PartRow &entry : dates::kParts) {
        dates::Part part = entry.part;
        const char *doc = part == dates::Part::FloatTimestamp32 ? kFloat32Doc : nullptr;
        fx::ClassBuilder cb(m, entry.class_name, py::make_tuple(Base), doc);
        auto cls_ref = std::make_shared<py::handle>();
        std::string func_qualname = std::string(entry.class_name) + ".__init__.<locals>." + entry.func_name;
        std::string module = cb.module_name();
        py::handle made = fx::leak(fx::native_function(
            module, func_qualname,
            [part](py::object x) {
                py::object read = dates::part_read_here(x, part);
                return read ? read : dates::part_of(dates::parse(x), part);
            },
            py::arg("x")));
        auto init = [cls_ref, made](py::object self, py::args args, py::kwargs kwargs) {
            // a new function object per instance, like a function defined in the constructor
            py::object func = fx::same_native_function(made);
            py::list call_args;
            call_args.append(func);
            for (py::handle a : args) call_args.append(a);
            handles().super_type(*cls_ref, self).attr("__init__")(*py::tuple(call_args), **kwargs);
        };
        *cls_ref = fx::leak(cb.def("__init__", init, py::arg("self")).tags(tags_of(part)).finish());
    }
}
