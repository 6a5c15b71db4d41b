// fenrix_libs.transformers.date_time.lurvane -- the date-part transformers
//
// Each class is a SmallDataColumnTransformer whose constructor hands the base a
// one-argument function: parse the column, read one date part.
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

struct Spec {
    const char *name;
    const char *func_name;
    dates::Part part;
    const char *doc;
};

constexpr Spec kClasses[] = {
    {"DayExtractTransformer", "day", dates::Part::Day, nullptr},
    {"HourExtractTransformer", "hour", dates::Part::Hour, nullptr},
    {"DayOfWeekExtractTransformer", "dayofweek", dates::Part::DayOfWeek, nullptr},
    {"DayOfYearExtractTransformer", "dayofyear", dates::Part::DayOfYear, nullptr},
    {"WeekExtractTransformer", "week", dates::Part::Week, nullptr},
    {"MonthExtractTransformer", "month", dates::Part::Month, nullptr},
    {"YearExtractTransformer", "year", dates::Part::Year, nullptr},
    {"SecondExtractTransformer", "second", dates::Part::Second, nullptr},
    {"MinuteExtractTransformer", "minute", dates::Part::Minute, nullptr},
    {"DateToFloatTimestampTransformer", "float_timestamp", dates::Part::DateToFloatTimestamp, nullptr},
    {"DateToTimestampTransformer", "timestamp", dates::Part::DateToTimestamp, nullptr},
    {"TimestampExtractTransformer", "timestamp", dates::Part::Timestamp, nullptr},
    {"FloatTimestampExtractTransformer", "float_timestamp", dates::Part::FloatTimestamp, nullptr},
    {"DatetimeExtractTransformer", "datetime", dates::Part::Datetime, nullptr},
    {"FloatTimestampExtractTransformer32", "float32_timestamp", dates::Part::FloatTimestamp32,
     kFloat32Doc},
};

py::handle super_type;

}  // namespace

PYBIND11_MODULE(lurvane, m) {
    fx::init_module(m);
    m.attr("datetime") = py::module_::import("datetime").attr("datetime");
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    py::object Base =
        py::module_::import("fenrix_libs.transformers.ambrix").attr("SmallDataColumnTransformer");
    m.attr("SmallDataColumnTransformer") = Base;
    super_type = fx::import_attr("builtins", "super");
    std::string module = m.attr("__name__").cast<std::string>();

    // covered by tests/transformers/date_time/lurvane/test_date_parts.py
    for (const Spec &spec : kClasses) {
        auto cls_ref = std::make_shared<py::handle>();
        std::string func_qualname = std::string(spec.name) + ".__init__.<locals>." + spec.func_name;
        dates::Part part = spec.part;
        auto init = [cls_ref, func_qualname, part, module](py::object self, py::args args,
                                                          py::kwargs kwargs) {
            // a new function object per instance, like a function defined in the constructor
            py::object func = fx::native_function(
                module, func_qualname,
                [part](py::object x) { return dates::part_of(dates::parse(x), part); },
                py::arg("x"));
            py::list call_args;
            call_args.append(func);
            for (py::handle a : args) call_args.append(a);
            super_type(*cls_ref, self).attr("__init__")(*py::tuple(call_args), **kwargs);
        };
        py::object cls = fx::ClassBuilder(m, spec.name, py::make_tuple(Base), spec.doc)
                             .def("__init__", init, py::arg("self"))
                             .finish();
        *cls_ref = fx::leak(cls);
    }
}
