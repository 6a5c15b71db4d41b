// fx/operator.hpp -- operator wrappers of the operator-composition library pelko
//
// A wrapper module states its operator as data (a `Wrapper`): documentation,
// the wrapped class, further libraries, data and hyperparameter schemas (as
// `Schema` values), "transient" marks, and its departures from the frame as
// hooks (`Hooks`). `build` runs the one build sequence every wrapper shares:
//   imports (the constructors and fragments its schemas use) -> impl class ->
//   make_operator -> customize_schema (combined schema, hyperparameters, tags)
//   -> [module step] -> "import_from" and "transient" in the operator's schema
//   dictionary -> make_operator(impl, that dictionary) -> set_docstrings.
// Every name the sequence binds is a module global, read back from the module at
// the moment it is used, as the body of a Python module would read it.
//
//   Wrapper w("UX2", kDoc, wrapped("fenrix_libs.morvane.transforms.karvel", "UX2"));
//   w.X = any_2d();
//   w.output = features_2d();
//   w.hyperparams = {{"fun", factory("_hparams_fun_pointer", "The function pointer."), kTransient}};
//   build(m, std::move(w));
#pragma once
#include "fx.hpp"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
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

// ---------------------------------------------------------------- schemas as data
// A wrapper states each schema it makes as data: calls of pelko.schemas'
// constructors and of the shared fragment factories, the fragments themselves,
// and texts, numbers, lists and dictionaries. The build reads from these which
// constructors and fragments the module imports, and builds each schema when
// the sequence needs it, as Python evaluates an expression: the callee looked
// up as a module global, then the arguments left to right, inner calls first.
namespace detail {
struct Node;
}

class Schema {
  public:
    Schema() = default;  // not given yet
    Schema(const char *text);
    Schema(bool value);
    Schema(int value);
    explicit Schema(std::shared_ptr<const detail::Node> node) : node_(std::move(node)) {}
    const detail::Node *node() const { return node_.get(); }

  private:
    std::shared_ptr<const detail::Node> node_;
};

// A keyword argument: kw("desc") = "..."
struct Kw {
    const char *name;
    Schema value;
};
struct KwName {
    const char *name;
    Kw operator=(Schema value) const { return {name, std::move(value)}; }
};
inline KwName kw(const char *name) { return {name}; }

// A constructor of pelko.schemas or a shared fragment, by the name the module
// binds it under: used as a value, or called.
class Source {
  public:
    enum Kind { Constructor, Fragment };
    constexpr Source(Kind kind, const char *name) : kind_(kind), name_(name) {}
    operator Schema() const;
    template <typename... Args> Schema operator()(Args &&...args) const;

  private:
    Kind kind_;
    const char *name_;
};

namespace detail {
struct Node {
    enum class Kind { Text, Int, Bool, None, Attr, List, Dict, Ref, Call };
    Kind kind;
    const char *name = nullptr;  // a text; a module global (Attr, Ref, Call)
    const char *attr = nullptr;  // Attr: the global's attribute
    int number = 0;              // Int, Bool
    Source::Kind source = Source::Constructor;           // Ref, Call
    std::vector<Schema> items;                           // List; Call's positional arguments
    std::vector<std::pair<const char *, Schema>> pairs;  // Dict; Call's keyword arguments
    explicit Node(Kind k) : kind(k) {}
};
inline Schema make(Node n) { return Schema(std::make_shared<const Node>(std::move(n))); }
inline Node scalar(Node::Kind kind, const char *name, int number) {
    Node n(kind);
    n.name = name;
    n.number = number;
    return n;
}
inline void add_argument(Node &call, Kw k) { call.pairs.emplace_back(k.name, std::move(k.value)); }
inline void add_argument(Node &call, Schema s) { call.items.push_back(std::move(s)); }
}  // namespace detail

inline Schema::Schema(const char *text) : Schema(detail::make(detail::scalar(detail::Node::Kind::Text, text, 0))) {}
inline Schema::Schema(bool value) : Schema(detail::make(detail::scalar(detail::Node::Kind::Bool, nullptr, value))) {}
inline Schema::Schema(int value) : Schema(detail::make(detail::scalar(detail::Node::Kind::Int, nullptr, value))) {}

inline Source::operator Schema() const {
    detail::Node n(detail::Node::Kind::Ref);
    n.name = name_;
    n.source = kind_;
    return detail::make(std::move(n));
}
template <typename... Args> Schema Source::operator()(Args &&...args) const {
    detail::Node n(detail::Node::Kind::Call);
    n.name = name_;
    n.source = kind_;
    (detail::add_argument(n, std::forward<Args>(args)), ...);
    return detail::make(std::move(n));
}

inline Schema none() { return detail::make(detail::Node(detail::Node::Kind::None)); }
// <global>.<attr>, read from the module global when the schema is built (np.nan)
inline Schema attr_of(const char *global, const char *attr) {
    detail::Node n(detail::Node::Kind::Attr);
    n.name = global;
    n.attr = attr;
    return detail::make(std::move(n));
}
inline Schema list_from(std::vector<Schema> items) {
    detail::Node n(detail::Node::Kind::List);
    n.items = std::move(items);
    return detail::make(std::move(n));
}
template <typename... Items> Schema list(Items &&...items) {
    return list_from(std::vector<Schema>{Schema(std::forward<Items>(items))...});
}
inline Schema dict(std::initializer_list<std::pair<const char *, Schema>> entries = {}) {
    detail::Node n(detail::Node::Kind::Dict);
    n.pairs.assign(entries.begin(), entries.end());
    return detail::make(std::move(n));
}

// The constructors of pelko.schemas.
inline constexpr Source JSON{Source::Constructor, "JSON"}, AllOf{Source::Constructor, "AllOf"},
    AnyOf{Source::Constructor, "AnyOf"}, Array{Source::Constructor, "Array"}, Bool{Source::Constructor, "Bool"},
    Enum{Source::Constructor, "Enum"}, Float{Source::Constructor, "Float"}, Int{Source::Constructor, "Int"},
    Not{Source::Constructor, "Not"}, Null{Source::Constructor, "Null"}, Object{Source::Constructor, "Object"},
    String{Source::Constructor, "String"};

// A shared fragment of the sibling module _common_schemas, passed as it stands...
constexpr Source fragment(const char *name) { return {Source::Fragment, name}; }
// ...or a fragment factory called with its one keyword.
inline Schema factory(const char *name, const char *description) {
    return fragment(name)(kw("description") = description);
}

// The schemas the frame's data schemas are made of. Each use builds its own.
inline Schema any() { return JSON(dict({{"pelkoType", "Any"}})); }  // the any-type schema
inline Schema array_of(Schema items) { return Array(kw("items") = std::move(items)); }
inline Schema any_1d() { return array_of(any()); }
inline Schema any_2d() { return array_of(any_1d()); }
inline Schema any_1d_or_2d() { return AnyOf(list(any_1d(), any_2d())); }
inline Schema enum_none() { return Enum(kw("values") = list(none())); }
// Array(desc=features, items=<2-D rows of any>)
inline Schema features_2d() { return Array(kw("desc") = kFeaturesDesc, kw("items") = any_1d()); }
// AnyOf(desc=features, types=[1-D of any, 2-D of any])
inline Schema features_1d_or_2d() { return AnyOf(kw("desc") = kFeaturesDesc, kw("types") = list(any_1d(), any_2d())); }

namespace detail {

// The host object `s` stands for, built in the module `m`.
inline py::object build_schema(const Schema &s, py::handle m) {
    const Node *n = s.node();
    if (!n) raise(PyExc_RuntimeError, "an operator wrapper left a schema unset");
    switch (n->kind) {
        case Node::Kind::Text: return py::str(n->name);
        case Node::Kind::Int: return py::int_(n->number);
        case Node::Kind::Bool: return pybool(n->number != 0);
        case Node::Kind::None: return py::none();
        case Node::Kind::Attr: return m.attr(n->name).attr(n->attr);
        case Node::Kind::Ref: return m.attr(n->name);
        case Node::Kind::List: {
            py::list out;
            for (const Schema &item : n->items) out.append(build_schema(item, m));
            return std::move(out);
        }
        case Node::Kind::Dict: {
            py::dict out;
            for (const auto &entry : n->pairs) out[entry.first] = build_schema(entry.second, m);
            return std::move(out);
        }
        case Node::Kind::Call: {
            py::object callee = m.attr(n->name);
            py::list args;
            for (const Schema &item : n->items) args.append(build_schema(item, m));
            py::dict kwargs;
            for (const auto &entry : n->pairs) kwargs[entry.first] = build_schema(entry.second, m);
            PyObject *r = PyObject_Call(callee.ptr(), py::tuple(args).ptr(), kwargs.ptr());
            if (!r) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        }
    }
    return py::none();
}

// The constructors and the fragments that `s` uses, by name.
struct Uses {
    std::set<std::string> constructors, fragments;
    void add(const Schema &s) {
        const Node *n = s.node();
        if (!n) return;
        if (n->kind == Node::Kind::Ref || n->kind == Node::Kind::Call)
            (n->source == Source::Constructor ? constructors : fragments).insert(n->name);
        for (const Schema &item : n->items) add(item);
        for (const auto &entry : n->pairs) add(entry.second);
    }
};

}  // namespace detail

// ---------------------------------------------------------------- the wrapper

// A hyperparameter: its schema, and whether it is marked "transient" or left out
// of the `required` list.
enum Mark { kTransient = 1, kOptional = 2 };
struct HyperParam {
    HyperParam(const char *name, Schema schema, int marks = 0)
        : name(name), schema(std::move(schema)), transient(marks & kTransient), required(!(marks & kOptional)) {}
    const char *name;
    Schema schema;
    bool transient;
    bool required;
};

// Where the impl class takes the wrapped class from: its module, imported by its
// dotted path (which binds the package root `fenrix_libs`), or the class itself
// under a name of its own. "import_from" names that module.
struct Wrapped {
    const char *module;
    const char *cls;
    const char *alias;
};
inline Wrapped wrapped(const char *module, const char *cls) { return {module, cls, nullptr}; }
inline Wrapped wrapped_as(const char *alias, const char *module, const char *cls) { return {module, cls, alias}; }

// The order the module imports its constructors in: by name, or JSON first and
// the rest by name. Its fragments are imported by name.
enum class ImportOrder { ByName, JsonFirst };

enum class Ctor { Keywords, ArgsAndKeywords };
enum class Fit { ForwardParams, DropParams, NoParams };

// The pieces of the combined schema, as the frame makes them.
struct Combined {
    Schema hyperparams, input_fit, input_transform, output_transform;
};

// A further customization step, with the schemas it may build: the module
// imports what they use whether or not the step builds them.
struct Customization {
    Schema schemas;
    std::function<void(py::module_ &, const std::function<py::object()> &build)> run;
};

struct Wrapper;

// Where a module departs from the frame: its own code at a point of the build
// sequence or of the impl class.
struct Hooks {
    std::function<void(py::module_ &)> before_imports;        // ahead of the frame's imports
    std::function<void(const Wrapper &, Combined &)> combined;  // replaces pieces of the combined schema
    Customization after_tags;                                 // between the tags and the schema dictionary
    std::function<void(py::object self, py::dict &hyperparams)> construct;  // before the wrapped class is built
    std::function<py::object(py::object X)> data_in;  // what fit and transform hand on in X's place
    std::function<py::object(py::object self, py::object X, py::object result)> after_transform;
    std::function<void(ClassBuilder &)> methods;  // further methods of the impl class
};

struct Wrapper {
    Wrapper(const char *op_name, const char *doc, Wrapped wrapped) : op_name(op_name), doc(doc), wrapped(wrapped) {}
    const char *op_name;  // the operator's module attribute
    const char *doc;      // documentation text, the combined schema's desc
    Wrapped wrapped;
    std::vector<std::pair<const char *, const char *>> libs;  // further outside libraries: (alias, module)
    ImportOrder constructor_order = ImportOrder::ByName;
    Schema X;
    Schema y = any();  // the fit target: any value
    Schema output;
    std::vector<HyperParam> hyperparams;
    std::vector<const char *> relevant;
    Ctor ctor = Ctor::Keywords;
    Fit fit = Fit::ForwardParams;
    Hooks hooks;
};

// The hyperparameters' object of the combined schema, with its `required` list.
inline Schema hyperparams_schema(const char *desc, Schema required) {
    return AllOf(list(Object(kw("desc") = desc, kw("additionalProperties") = false, kw("required") = std::move(required))));
}
// input_fit with its `required` list.
inline Schema input_fit_schema(const Wrapper &w, Schema required) {
    return Object(kw("additionalProperties") = false, kw("required") = std::move(required), kw("X") = w.X,
                  kw("y") = w.y);
}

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
inline py::object wrapped_class(const Wrapped &w) {
    if (w.alias) return module_attr(w.alias);
    auto parts = split_dots(w.module);
    py::object o = module_attr(parts[0].c_str());
    for (size_t i = 1; i < parts.size(); ++i) o = o.attr(parts[i].c_str());
    return o.attr(w.cls);
}

inline py::object data_in(const Wrapper &w, py::object X) { return w.hooks.data_in ? w.hooks.data_in(X) : X; }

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
        if (w->hooks.construct) w->hooks.construct(self, kw);
        self.attr("_wrapped_model") = wrapped_class(w->wrapped)(*args, **kw);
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
                                            return w->hooks.after_transform ? w->hooks.after_transform(self, X, result)
                                                                            : result;
                                        },
                                        py::arg("self"), py::arg("X")));
    if (w->hooks.methods) w->hooks.methods(cb);
    return cb.finish();
}

// The combined schema's pieces as the frame makes them, then as the module's
// hook leaves them.
inline Combined combined_pieces(const Wrapper &w) {
    Combined c;
    Schema required_names = list_from([&] {
        std::vector<Schema> names;
        for (const HyperParam &h : w.hyperparams)
            if (h.required) names.emplace_back(h.name);
        return names;
    }());
    c.hyperparams = hyperparams_schema(kHyperparamsDesc, required_names);
    c.input_fit = input_fit_schema(w, list("X"));
    c.input_transform = Object(kw("additionalProperties") = false, kw("required") = list("X"), kw("X") = w.X);
    c.output_transform = w.output;
    if (w.hooks.combined) w.hooks.combined(w, c);
    return c;
}

inline Schema combined_schema(const Wrapper &w, const Combined &c) {
    return Object(kw("desc") = w.doc, kw("hyperparams") = c.hyperparams, kw("input_fit") = c.input_fit,
                  kw("input_transform") = c.input_transform, kw("output_transform") = c.output_transform);
}

// The constructors the module imports, in its order, and its fragments, by name.
inline std::vector<std::string> constructors_in_order(const Wrapper &w, const Uses &uses) {
    std::vector<std::string> out(uses.constructors.begin(), uses.constructors.end());
    if (w.constructor_order == ImportOrder::JsonFirst)
        std::stable_partition(out.begin(), out.end(), [](const std::string &name) { return name == "JSON"; });
    return out;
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
        if (contains(meta.attr("keys")(), py::str(key))) self.attr(key) = meta[key];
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
    w.hooks.after_transform = detail::narrow_metadata;
    w.hooks.methods = [](ClassBuilder &cb) {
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
    const Combined pieces = detail::combined_pieces(*w);
    detail::Uses uses;
    for (const Schema &piece : {pieces.hyperparams, pieces.input_fit, pieces.input_transform, pieces.output_transform})
        uses.add(piece);
    for (const HyperParam &h : w->hyperparams) uses.add(h.schema);
    uses.add(w->hooks.after_tags.schemas);
    // 1. imports
    if (w->hooks.before_imports) w->hooks.before_imports(m);
    py::module_::import("pelko.docstrings");
    py::module_::import("pelko.operators");
    m.attr("pelko") = py::module_::import("pelko");
    for (const auto &lib : w->libs) m.attr(lib.first) = py::module_::import(lib.second);
    py::module_ schemas = py::module_::import("pelko.schemas");
    for (const std::string &name : detail::constructors_in_order(*w, uses))
        m.attr(name.c_str()) = schemas.attr(name.c_str());
    py::module_ wrapped = py::module_::import(w->wrapped.module);
    if (w->wrapped.alias)
        m.attr(w->wrapped.alias) = wrapped.attr(w->wrapped.cls);
    else
        m.attr("fenrix_libs") = py::module_::import("fenrix_libs");
    std::string own = utf8(m.attr("__name__"));
    std::string common = own.substr(0, own.rfind('.')) + "._common_schemas";
    py::module_ fragments = py::module_::import(common.c_str());
    for (const std::string &name : uses.fragments) {
        py::object fragment = optional_attr(fragments, name.c_str());
        if (!fragment)
            raise(PyExc_ImportError, "cannot import name '" + name + "' from '" + common + "'");
        m.attr(name.c_str()) = fragment;
    }
    // 2. impl class
    py::object impl = detail::build_impl(m, w);
    const char *op = w->op_name;
    auto make_operator = [&]() { return module_attr("pelko").attr("operators").attr("make_operator"); };
    auto customize = [&]() { return m.attr(op).attr("customize_schema"); };
    // 3.-6. the operator and its three customizations
    m.attr(op) = make_operator()(impl);
    m.attr(op) = customize()(detail::build_schema(detail::combined_schema(*w, pieces), m));
    py::dict hyper;
    py::list relevant;
    for (const char *name : w->relevant) relevant.append(name);
    hyper["relevantToOptimizer"] = relevant;
    for (const HyperParam &h : w->hyperparams) hyper[h.name] = detail::build_schema(h.schema, m);
    m.attr(op) = customize()(**hyper);
    m.attr(op) = customize()(py::arg("tags") = dict_of({{"pre", py::list()},
                                                        {"op", list_of({py::str("transformer")})},
                                                        {"post", py::list()}}));
    const Customization &step = w->hooks.after_tags;
    if (step.run) step.run(m, [&] { return detail::build_schema(step.schemas, m); });
    // 7.-9. the schema dictionary, edited in place
    m.attr("schema_with_metadata") = m.attr(op).attr("_schemas");
    m.attr("schema_with_metadata")["import_from"] = w->wrapped.module;
    for (const HyperParam &h : w->hyperparams)
        if (h.transient) hyperparam_entry(m.attr("schema_with_metadata"), h.name)["transient"] = "alwaysPrint";
    // 10.-11. the exported operator
    m.attr(op) = make_operator()(impl, m.attr("schema_with_metadata"));
    module_attr("pelko").attr("docstrings").attr("set_docstrings")(m.attr(op));
}

}  // namespace op
}  // namespace fx
