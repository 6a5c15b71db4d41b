// fx/operator.hpp -- operator wrappers of the operator-composition library pelko
//
// A wrapper module states its operator as data (a `Wrapper`): documentation,
// imports, data schemas, hyperparameter schemas, "transient" marks, the import
// path of the wrapped class and the few ways its impl class departs from the
// common one. `build` runs the one build sequence every wrapper shares:
//   imports -> impl class -> make_operator -> customize_schema (combined schema,
//   hyperparameters, tags) -> [module hook] -> "import_from" and "transient" in
//   the operator's schema dictionary -> make_operator(impl, that dictionary) ->
//   set_docstrings.
// Every name the sequence binds is a module global, read back from the module at
// the moment it is used, as the body of a Python module would read it.
#pragma once
#include "fx.hpp"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The link target that ends every operator's documentation text.
#define FX_OPERATOR_LINK ".. _`fenrix_libs`: https://pypi.org/project/fenrix-libs/"

namespace FX_HIDDEN fx {
namespace op {

constexpr const char *kHyperparamsDesc =
    "This first object lists all constructor arguments with their types, but omits constraints "
    "for conditional hyperparameters.";
constexpr const char *kFeaturesDesc = "Features; the outer array is over samples.";

// The schema constructors and fragments as the module bound them at import.
struct Schemas {
    py::module_ m;
    py::object operator()(const char *name) const { return m.attr(name); }
    // a fresh {"pelkoType": "Any"}: every place builds its own
    py::object any() const {
        py::dict d;
        d["pelkoType"] = "Any";
        return (*this)("JSON")(d);
    }
    py::object json(py::dict d) const { return (*this)("JSON")(d); }
    py::object array_of(py::object items) const { return (*this)("Array")(py::arg("items") = items); }
    py::object any_1d() const { return array_of(any()); }
    py::object any_2d() const { return array_of(any_1d()); }
    py::object any_1d_or_2d() const { return (*this)("AnyOf")(list_of(any_1d(), any_2d())); }
    static py::list list_of(py::object a, py::object b) {
        py::list l;
        l.append(a);
        l.append(b);
        return l;
    }
    py::object enum_of(py::list values) const { return (*this)("Enum")(py::arg("values") = values); }
    py::object enum_none() const {
        py::list l;
        l.append(py::none());
        return enum_of(l);
    }
    // Array(desc=features, items=<2-D rows of any>)
    py::object features_2d() const {
        return (*this)("Array")(py::arg("desc") = kFeaturesDesc, py::arg("items") = any_1d());
    }
    // AnyOf(desc=features, types=[1-D of any, 2-D of any])
    py::object features_1d_or_2d() const {
        return (*this)("AnyOf")(py::arg("desc") = kFeaturesDesc, py::arg("types") = list_of(any_1d(), any_2d()));
    }
    // a fragment factory called with its one keyword
    py::object factory(const char *fragment, const char *description) const {
        return (*this)(fragment)(py::arg("description") = description);
    }
};
using SchemaFn = std::function<py::object(const Schemas &)>;

struct HyperParam {
    const char *name;
    SchemaFn schema;
    bool transient = false;
    bool required = true;
};
// A fragment passed as it stands.
inline HyperParam fragment(const char *name, const char *frag, bool transient = false) {
    return {name, [frag](const Schemas &s) { return s(frag); }, transient};
}
// A fragment factory called with the module's description.
inline HyperParam factory(const char *name, const char *frag, const char *description,
                          bool transient = false) {
    return {name, [frag, description](const Schemas &s) { return s.factory(frag, description); },
            transient};
}
// A schema written in the module.
inline HyperParam written(const char *name, SchemaFn schema, bool transient = false,
                          bool required = true) {
    return {name, std::move(schema), transient, required};
}

enum class Ctor { Keywords, ArgsAndKeywords };
enum class Fit { ForwardParams, DropParams, NoParams };
enum class DataIn { AsIs, StripSchema, FrameToArray };

struct Wrapper {
    const char *op_name;  // the operator's module attribute
    const char *doc;      // documentation text, the combined schema's desc
    // Imports, in the order of the module body.
    std::vector<const char *> imports_first;                   // before pelko.docstrings
    std::vector<std::pair<const char *, const char *>> libs;   // (alias, module) after pelko
    std::vector<const char *> constructors;                    // from pelko.schemas
    const char *wrapped_module;  // imported; binds the package root `fenrix_libs`...
    const char *wrapped_class;
    const char *wrapped_alias = nullptr;  // ...or, when set, the class itself under this name
    std::vector<const char *> fragments;  // from the sibling module _common_schemas
    const char *import_from;
    // Combined schema.
    const char *hyperparams_desc = kHyperparamsDesc;
    std::vector<const char *> required_order;  // empty: the required hyperparameters in order
    bool y_required = false;
    bool transform_required_first = false;  // input_transform names `required` before `additionalProperties`
    SchemaFn X;
    SchemaFn y = [](const Schemas &s) { return s.any(); };  // the fit target: any value
    SchemaFn output;
    std::vector<HyperParam> hyperparams;
    std::vector<const char *> relevant;
    std::function<void(py::module_ &)> after_tags;  // a further customization step of the module
    // Impl class.
    Ctor ctor = Ctor::Keywords;
    std::function<void(py::dict &)> fill_hyperparams;  // edits the constructor's own keywords
    bool keep_hyperparams = false;                     // stores them as `_hyperparams`
    Fit fit = Fit::ForwardParams;
    DataIn data_in = DataIn::AsIs;
    // result of transform(self, X) given the wrapped result
    std::function<py::object(py::object self, py::object X, py::object result)> after_transform;
    std::function<void(ClassBuilder &)> extra_methods;
};

namespace detail {

inline std::vector<std::string> split_dots(const std::string &path) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t dot; (dot = path.find('.', start)) != std::string::npos; start = dot + 1)
        parts.push_back(path.substr(start, dot - start));
    parts.push_back(path.substr(start));
    return parts;
}

// The wrapped class, looked up anew at each construction through the module
// global the import bound (the package root, then attribute by attribute).
inline py::object wrapped_class(const Wrapper &w) {
    if (w.wrapped_alias) return module_attr(w.wrapped_alias);
    auto parts = split_dots(w.wrapped_module);
    py::object o = module_attr(parts[0].c_str());
    for (size_t i = 1; i < parts.size(); ++i) o = o.attr(parts[i].c_str());
    return o.attr(w.wrapped_class);
}

inline py::object data_in(const Wrapper &w, py::object X) {
    switch (w.data_in) {
        case DataIn::StripSchema:
            return module_attr("pelko").attr("datasets").attr("data_schemas").attr("strip_schema")(X);
        case DataIn::FrameToArray: {
            py::object frame = module_attr("pd").attr("DataFrame");
            int is = PyObject_IsInstance(X.ptr(), frame.ptr());
            if (is < 0) throw py::error_already_set();
            return is ? X.attr("to_numpy")() : X;
        }
        default:
            return X;
    }
}

// Gives the keyword collector (and the positional one) the names the callers see.
inline py::object name_collectors(py::object fn, const char *args_name, const char *kwargs_name) {
    py::object Parameter = py::module_::import("inspect").attr("Parameter");
    py::object sig = fn.attr("__signature__");
    py::list params;
    for (py::handle p : sig.attr("parameters").attr("values")()) {
        py::object kind = p.attr("kind");
        if (kind.is(Parameter.attr("VAR_KEYWORD")))
            params.append(p.attr("replace")(py::arg("name") = kwargs_name));
        else if (kind.is(Parameter.attr("VAR_POSITIONAL")))
            params.append(p.attr("replace")(py::arg("name") = args_name));
        else
            params.append(p);
    }
    fn.attr("__signature__") = sig.attr("replace")(py::arg("parameters") = params);
    return fn;
}

inline py::object build_impl(py::module_ &m, std::shared_ptr<const Wrapper> w) {
    std::string impl_name = std::string("_") + w->op_name + "Impl";
    ClassBuilder cb(m, impl_name.c_str());
    auto method = [&](const char *name, py::object fn) { cb.attr(name, std::move(fn)); };
    auto qual = [&](const char *name) { return cb.qualname() + "." + name; };
    const std::string &mod = cb.module_name();

    auto construct = [w](py::object self, py::tuple args, py::dict kw) {
        if (w->keep_hyperparams) self.attr("_hyperparams") = kw;
        if (w->fill_hyperparams) w->fill_hyperparams(kw);
        self.attr("_wrapped_model") = wrapped_class(*w)(*args, **kw);
    };
    if (w->ctor == Ctor::ArgsAndKeywords)
        method("__init__", name_collectors(native_function(mod, qual("__init__"),
                                                           [construct](py::object self, py::args args, py::kwargs kw) {
                                                               construct(self, args, kw);
                                                           },
                                                           py::arg("self")),
                                           "args", "hyperparams"));
    else
        method("__init__", name_collectors(native_function(mod, qual("__init__"),
                                                           [construct](py::object self, py::kwargs kw) {
                                                               construct(self, py::tuple(), kw);
                                                           },
                                                           py::arg("self")),
                                           "args", "hyperparams"));

    auto fit = [w](py::object self, py::object X, py::object y, py::dict params) {
        X = data_in(*w, X);
        self.attr("_wrapped_model").attr("fit")(X, y, **params);
        return self;
    };
    if (w->fit == Fit::NoParams)
        method("fit", native_function(mod, qual("fit"),
                                      [fit](py::object self, py::object X, py::object y) {
                                          return fit(self, X, y, py::dict());
                                      },
                                      py::arg("self"), py::arg("X"), py::arg_v("y", py::none())));
    else
        method("fit", name_collectors(
                          native_function(mod, qual("fit"),
                                          [fit, w](py::object self, py::object X, py::object y, py::kwargs params) {
                                              return fit(self, X, y,
                                                         w->fit == Fit::ForwardParams ? py::dict(params) : py::dict());
                                          },
                                          py::arg("self"), py::arg("X"), py::arg_v("y", py::none())),
                          "args", "fit_params"));

    method("transform", native_function(mod, qual("transform"),
                                        [w](py::object self, py::object X) {
                                            py::object result =
                                                self.attr("_wrapped_model").attr("transform")(data_in(*w, X));
                                            return w->after_transform ? w->after_transform(self, X, result) : result;
                                        },
                                        py::arg("self"), py::arg("X")));
    if (w->extra_methods) w->extra_methods(cb);
    return cb.finish();
}

inline py::object combined_schema(const Wrapper &w, const Schemas &s) {
    py::list required;
    if (!w.required_order.empty())
        for (const char *name : w.required_order) required.append(name);
    else
        for (const HyperParam &h : w.hyperparams)
            if (h.required) required.append(h.name);
    py::list objects;
    objects.append(s("Object")(py::arg("desc") = w.hyperparams_desc, py::arg("additionalProperties") = false,
                               py::arg("required") = required));
    py::object hyperparams = s("AllOf")(objects);

    py::list fit_required;
    fit_required.append("X");
    if (w.y_required) fit_required.append("y");
    py::object input_fit = s("Object")(py::arg("additionalProperties") = false, py::arg("required") = fit_required,
                                       py::arg("X") = w.X(s), py::arg("y") = w.y(s));
    py::list only_X;
    only_X.append("X");
    py::object input_transform =
        w.transform_required_first
            ? s("Object")(py::arg("required") = only_X, py::arg("additionalProperties") = false, py::arg("X") = w.X(s))
            : s("Object")(py::arg("additionalProperties") = false, py::arg("required") = only_X, py::arg("X") = w.X(s));
    py::object output = w.output(s);
    return s("Object")(py::arg("desc") = w.doc, py::arg("hyperparams") = hyperparams,
                       py::arg("input_fit") = input_fit, py::arg("input_transform") = input_transform,
                       py::arg("output_transform") = output);
}

}  // namespace detail

// ---------------------------------------------------------------- column metadata
// The impl of a feature selector keeps the caller's column names and dtypes
// (`set_meta_data`) and narrows them to the kept columns after every transform.
namespace detail {

constexpr const char *kMetaKeys[] = {"column_names", "column_dtypes"};

// [stored[i] for i in kept]; the index list is snapshotted first, since each
// item access may run the caller's code.
inline py::object take(py::handle stored, py::handle kept) {
    PyObject *t = PySequence_Tuple(kept.ptr());
    if (!t) throw py::error_already_set();
    py::tuple ids = py::reinterpret_steal<py::tuple>(t);
    py::list out(0);
    for (py::handle i : ids) {
        PyObject *v = PyObject_GetItem(stored.ptr(), i.ptr());
        if (!v) throw py::error_already_set();
        out.append(py::reinterpret_steal<py::object>(v));
    }
    return out;
}

// A list is stored only once complete; a failure (an index beyond a stored list)
// ends the narrowing silently and leaves the rest as it was.
inline py::object narrow_metadata(py::object self, py::object, py::object result) {
    try {
        for (const char *key : kMetaKeys) {
            py::object stored = optional_attr(self, key);
            if (!stored) continue;
            py::object kept = self.attr("_wrapped_model").attr("cols_to_keep_final_");
            self.attr(key) = take(stored, kept);
        }
    } catch (py::error_already_set &e) {
        if (!is_exception_family(e)) throw;
    }
    return result;
}

inline void set_meta_data(py::object self, py::object meta) {
    for (const char *key : kMetaKeys) {
        py::object keys = meta.attr("keys")();
        int has = PySequence_Contains(keys.ptr(), py::str(key).ptr());
        if (has < 0) throw py::error_already_set();
        if (has) self.attr(key) = meta[key];
    }
}

inline py::dict get_transform_meta_output(py::object self) {
    py::dict out;
    for (const char *key : kMetaKeys)
        if (py::object stored = optional_attr(self, key)) out[key] = stored;
    return out;
}

}  // namespace detail

// Makes `w` a selector wrapper with column metadata.
inline Wrapper with_column_metadata(Wrapper w) {
    w.after_transform = detail::narrow_metadata;
    w.extra_methods = [](ClassBuilder &cb) {
        cb.def("set_meta_data", &detail::set_meta_data, py::arg("self"), py::arg("meta_data_dict"))
            .def("get_transform_meta_output", &detail::get_transform_meta_output, py::arg("self"));
    };
    return w;
}

// The hyperparameter schema the operator's dictionary holds for `name`.
inline py::object hyperparam_entry(py::handle schemas, const char *name) {
    return schemas["properties"]["hyperparams"]["allOf"][py::int_(0)]["properties"][name];
}

// Runs the build sequence in the module `m`; leaves the operator, the impl class
// and `schema_with_metadata` as module attributes.
inline void build(py::module_ &m, Wrapper wrapper) {
    auto w = std::make_shared<const Wrapper>(std::move(wrapper));
    // 1. imports
    for (const char *name : w->imports_first) py::module_::import(name);
    py::module_::import("pelko.docstrings");
    py::module_::import("pelko.operators");
    m.attr("pelko") = py::module_::import("pelko");
    for (const auto &lib : w->libs) m.attr(lib.first) = py::module_::import(lib.second);
    py::module_ schemas = py::module_::import("pelko.schemas");
    for (const char *name : w->constructors) m.attr(name) = schemas.attr(name);
    py::module_ wrapped = py::module_::import(w->wrapped_module);
    if (w->wrapped_alias)
        m.attr(w->wrapped_alias) = wrapped.attr(w->wrapped_class);
    else
        m.attr("fenrix_libs") = py::module_::import("fenrix_libs");
    std::string own = m.attr("__name__").cast<std::string>();
    std::string common = own.substr(0, own.rfind('.')) + "._common_schemas";
    py::module_ fragments = py::module_::import(common.c_str());
    for (const char *name : w->fragments) {
        py::object fragment = optional_attr(fragments, name);
        if (!fragment)
            raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" + common + "'");
        m.attr(name) = fragment;
    }
    // 2. impl class
    py::object impl = detail::build_impl(m, w);
    const Schemas s{m};
    const char *op = w->op_name;
    auto make_operator = [&]() { return module_attr("pelko").attr("operators").attr("make_operator"); };
    // 3.-6. the operator and its three customizations
    m.attr(op) = make_operator()(impl);
    m.attr(op) = m.attr(op).attr("customize_schema")(detail::combined_schema(*w, s));
    py::dict hyper;
    py::list relevant;
    for (const char *name : w->relevant) relevant.append(name);
    hyper["relevantToOptimizer"] = relevant;
    for (const HyperParam &h : w->hyperparams) hyper[h.name] = h.schema(s);
    m.attr(op) = m.attr(op).attr("customize_schema")(**hyper);
    py::dict tags;
    tags["pre"] = py::list();
    py::list transformer;
    transformer.append("transformer");
    tags["op"] = transformer;
    tags["post"] = py::list();
    m.attr(op) = m.attr(op).attr("customize_schema")(py::arg("tags") = tags);
    if (w->after_tags) w->after_tags(m);
    // 7.-9. the schema dictionary, edited in place
    m.attr("schema_with_metadata") = m.attr(op).attr("_schemas");
    m.attr("schema_with_metadata")["import_from"] = w->import_from;
    for (const HyperParam &h : w->hyperparams)
        if (h.transient) hyperparam_entry(m.attr("schema_with_metadata"), h.name)["transient"] = "alwaysPrint";
    // 10.-11. the exported operator
    m.attr(op) = make_operator()(impl, m.attr("schema_with_metadata"));
    module_attr("pelko").attr("docstrings").attr("set_docstrings")(m.attr(op));
}

}  // namespace op
}  // namespace fx
