// fenrix_libs.transformers.date_time.carvash -- date aggregation
//
// apply_date_aggregations derives date parts and timestamps from the date
// columns of an array and names the new columns. Each date column is parsed
// once per call and every requested part is read from that parsed index; the
// values are those of running one date-part transformer per option.
#include <fx/dates.hpp>
#include <fx/fx.hpp>

#include <vector>

namespace py = pybind11;
namespace dates = fx::dates;

namespace {

constexpr const char *kDoc = R"(Transform date columns from X based on date_column_indices.

Supported options:
Datetime
DateToFloatTimestamp
DateToTimestamp
Timestamp
FloatTimestamp
Year
Month
Week
DayOfYear
DayOfMonth
DayOfWeek
Hour
Minute
Second
'all' requests all transformations.
)";

struct Option {
    const char *name;
    const char *cls;  // the date-part transformer of the option
    dates::Part part;
};

// In the order options are applied; the last ten are the one-timestamp list.
constexpr Option kOptions[] = {
    {"Datetime", "DatetimeExtractTransformer", dates::Part::Datetime},
    {"DateToFloatTimestamp", "DateToFloatTimestampTransformer", dates::Part::DateToFloatTimestamp},
    {"DateToTimestamp", "DateToTimestampTransformer", dates::Part::DateToTimestamp},
    {"Timestamp", "TimestampExtractTransformer", dates::Part::Timestamp},
    {"FloatTimestamp", "FloatTimestampExtractTransformer", dates::Part::FloatTimestamp},
    {"Year", "YearExtractTransformer", dates::Part::Year},
    {"Month", "MonthExtractTransformer", dates::Part::Month},
    {"Week", "WeekExtractTransformer", dates::Part::Week},
    {"DayOfYear", "DayOfYearExtractTransformer", dates::Part::DayOfYear},
    {"DayOfMonth", "DayExtractTransformer", dates::Part::Day},
    {"DayOfWeek", "DayOfWeekExtractTransformer", dates::Part::DayOfWeek},
    {"Hour", "HourExtractTransformer", dates::Part::Hour},
    {"Minute", "MinuteExtractTransformer", dates::Part::Minute},
    {"Second", "SecondExtractTransformer", dates::Part::Second},
};
constexpr size_t kFull = sizeof(kOptions) / sizeof(kOptions[0]);
constexpr size_t kFirstOneTimestamp = 4;

struct Handles {
    py::handle np_column_stack, np_delete, slice_all;
} g;

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::str text_of(py::handle o) {
    return PyUnicode_Check(o.ptr()) ? py::reinterpret_borrow<py::str>(o) : py::str(o);
}
py::str concat(std::initializer_list<py::handle> parts) {
    py::str out("");
    for (py::handle p : parts) {
        PyObject *r = PyUnicode_Concat(out.ptr(), p.ptr());
        if (!r) throw py::error_already_set();
        out = py::reinterpret_steal<py::str>(r);
    }
    return out;
}

struct Step {
    const Option *option;
    bool delete_sources;
};

dates::Part part_for(const Option &o, bool float32) {
    if (o.part == dates::Part::FloatTimestamp && float32) return dates::Part::FloatTimestamp32;
    return o.part;
}
const char *class_for(const Option &o, bool float32) {
    if (o.part == dates::Part::FloatTimestamp && float32) return "FloatTimestampExtractTransformer32";
    return o.cls;
}

// Every step's new columns from one parse per date column, in the order the
// transformers would append them; the sources leave at the end.
py::object aggregate_parsed_once(py::object X, py::object date_column_indices, py::tuple refs,
                                 const std::vector<Step> &steps, bool float32, bool delete_at_end) {
    std::vector<py::object> parsed(refs.size());
    py::list blocks;
    blocks.append(X);
    for (const Step &s : steps) {
        dates::Part part = part_for(*s.option, float32);
        for (size_t j = 0; j < refs.size(); ++j) {
            if (!parsed[j]) parsed[j] = dates::parse(X[py::make_tuple(g.slice_all, refs[j])]);
            blocks.append(dates::part_of(parsed[j], part));
        }
    }
    py::object out = g.np_column_stack(blocks);
    if (delete_at_end) out = g.np_delete(out, date_column_indices, py::arg("axis") = 1);
    return out;
}

// One transformer per step, each parsing its columns anew.
py::object aggregate_per_option(py::object X, py::object date_column_indices,
                                const std::vector<Step> &steps, bool float32) {
    py::module_ m = py::reinterpret_borrow<py::module_>(fx::rt().module);
    for (const Step &s : steps) {
        py::object cls = m.attr(class_for(*s.option, float32));
        py::object t = cls(py::arg("cols_to_be_transformed") = date_column_indices,
                           py::arg("delete_source_columns") = fx::pybool(s.delete_sources));
        X = t.attr("fit_transform")(X);
    }
    return X;
}

py::tuple apply_date_aggregations(py::object X, py::object date_column_indices, py::object options,
                                  py::object delete_source_columns, py::object column_headers_list,
                                  py::object one_timestamp_type_flag,
                                  py::object float32_processing_flag) {
    bool all = contains(options, py::str("all"));
    size_t first = (all && fx::truthy(one_timestamp_type_flag)) ? kFirstOneTimestamp : 0;
    py::list supported;
    for (size_t k = first; k < kFull; ++k) supported.append(py::str(kOptions[k].name));

    py::list headers = fx::truthy(column_headers_list) ? py::list(column_headers_list.attr("copy")())
                                                       : py::list();
    if (!fx::truthy(date_column_indices)) return py::make_tuple(X, headers);

    bool del = fx::truthy(delete_source_columns);
    long counter = -1;
    if (del && !all) {
        py::tuple entries = py::reinterpret_steal<py::tuple>(PySequence_Tuple(options.ptr()));
        if (!entries) throw py::error_already_set();
        for (py::handle entry : entries)
            if (!contains(supported, entry))
                fx::log_obj(fx::level::WARNING, concat({py::str("\n"), text_of(entry),
                                                        py::str(": Invalid aggregation")}));
        counter = 0;
        for (py::handle name : supported)
            if (contains(options, name)) ++counter;
        if (counter == 0) {
            fx::log_obj(fx::level::WARNING, py::str("Valid date aggregations:"));
            fx::log_obj(fx::level::WARNING, supported);
            fx::log_obj(fx::level::WARNING,
                        py::str("No valid date aggregations were found in options. No transforms are applied"));
            return py::make_tuple(X, headers);
        }
    } else if (del) {
        counter = static_cast<long>(supported.size());
    }

    std::vector<Step> steps;
    bool deleting = false;
    for (size_t k = first; k < kFull; ++k) {
        if (!all && !contains(options, supported[k - first])) continue;
        --counter;
        if (del && counter == 0) deleting = true;
        steps.push_back({&kOptions[k], deleting});
    }

    bool float32 = fx::truthy(float32_processing_flag);
    if (!X.is_none() && !steps.empty()) {
        bool only_last_deletes = true;
        for (size_t s = 0; s + 1 < steps.size(); ++s) only_last_deletes &= !steps[s].delete_sources;
        if (only_last_deletes) {
            py::tuple refs = py::reinterpret_steal<py::tuple>(PySequence_Tuple(date_column_indices.ptr()));
            if (!refs) throw py::error_already_set();
            X = aggregate_parsed_once(X, date_column_indices, refs, steps, float32,
                                      steps.back().delete_sources);
        } else {
            X = aggregate_per_option(X, date_column_indices, steps, float32);
        }
    }

    if (fx::truthy(column_headers_list)) {
        py::tuple refs = py::reinterpret_steal<py::tuple>(PySequence_Tuple(date_column_indices.ptr()));
        if (!refs) throw py::error_already_set();
        size_t n = refs.size();
        for (size_t i = 0; i < steps.size(); ++i) {
            for (size_t j = 0; j < n; ++j) {
                py::object source = headers[refs[j]];
                headers.append(concat({py::str("NewDateFeature_"), py::str(py::int_(i * n + j)),
                                       py::str("_"), py::str(steps[i].option->name), py::str("("),
                                       text_of(py::str(source)), py::str(")")}));
            }
        }
        if (del) {
            py::list kept;
            py::ssize_t k = 0;
            for (py::handle h : py::tuple(headers)) {
                if (!contains(date_column_indices, py::int_(k))) kept.append(h);
                ++k;
            }
            headers = kept;
        }
    }
    return py::make_tuple(X, headers);
}

}  // namespace

PYBIND11_MODULE(carvash, m) {
    fx::init_module(m);
    m.attr("logging") = py::module_::import("logging");
    py::module_ typing = py::module_::import("typing");
    m.attr("List") = typing.attr("List");
    m.attr("Tuple") = typing.attr("Tuple");
    m.attr("np") = py::module_::import("numpy");
    py::module_ lurvane = py::module_::import("fenrix_libs.transformers.date_time.lurvane");
    for (const char *name :
         {"DayExtractTransformer", "HourExtractTransformer", "DayOfWeekExtractTransformer",
          "DayOfYearExtractTransformer", "WeekExtractTransformer", "MonthExtractTransformer",
          "YearExtractTransformer", "SecondExtractTransformer", "MinuteExtractTransformer",
          "DateToFloatTimestampTransformer", "DateToTimestampTransformer",
          "TimestampExtractTransformer", "FloatTimestampExtractTransformer",
          "DatetimeExtractTransformer", "FloatTimestampExtractTransformer32"})
        m.attr(name) = lurvane.attr(name);
    m.attr("logger") = py::module_::import("logging").attr("getLogger")("fenrix_libs");
    m.attr("__all__") = py::make_tuple("apply_date_aggregations");

    g.np_column_stack = fx::import_attr("numpy", "column_stack");
    g.np_delete = fx::import_attr("numpy", "delete");
    g.slice_all = fx::leak(py::slice(py::none(), py::none(), py::none()));

    // covered by tests/transformers/date_time/carvash/test_date_aggregations.py
    fx::def_function(m, "apply_date_aggregations", &apply_date_aggregations, py::arg("X"),
                     py::arg("date_column_indices"), py::arg("options"),
                     py::arg("delete_source_columns") = true,
                     py::arg("column_headers_list") = py::none(),
                     py::arg("one_timestamp_type_flag") = true,
                     py::arg("float32_processing_flag") = true,
                     fx::annotate{{"X", "np.ndarray | None"},
                                  {"date_column_indices", "List[int]"},
                                  {"options", "List[str]"},
                                  {"delete_source_columns", "bool"},
                                  {"column_headers_list", "List[str]"},
                                  {"one_timestamp_type_flag", "bool"},
                                  {"float32_processing_flag", "bool"},
                                  {"return", "Tuple[np.ndarray, list]"}},
                     kDoc);
}
