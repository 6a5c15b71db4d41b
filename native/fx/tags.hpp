// fx/tags.hpp -- scikit-learn estimator tags of a package class
//
// scikit-learn reads an estimator's tags through __sklearn_tags__, which its own
// classes build the same way: the tags of the bases (super().__sklearn_tags__()),
// then the fields where the class differs. A package class states those fields
// once, in a small table, and fx::def_tags gives it the method. Every class given
// tags transforms, so its tags carry transformer tags.
//
// Where the bases reach no BaseEstimator (plain classes, or TransformerMixin
// alone, whose method only extends its base's), the tags start from
// BaseEstimator's, as they would with it at the root.
#pragma once
#include "classes.hpp"
#include "host.hpp"
#include "runtime.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace FX_HIDDEN fx {

// The fields of a class's tags that differ from its bases'. Defaults match
// scikit-learn's: requires_fit true, y not required, no NaN, no sparse input,
// no strings, transform keeping float64.
class Tags {
  public:
    // transformer_tags.preserves_dtype: the dtypes transform gives back as they came
    Tags &preserves_dtype(std::initializer_list<const char *> dtypes) {
        preserves_.assign(dtypes.begin(), dtypes.end());
        set_preserves_ = true;
        return *this;
    }
    // input_tags: NaN in the input, scipy sparse input, texts in the input
    Tags &allow_nan(bool v = true) { return flag("input_tags", "allow_nan", v); }
    Tags &sparse(bool v = true) { return flag("input_tags", "sparse", v); }
    Tags &string(bool v = true) { return flag("input_tags", "string", v); }
    // target_tags.required: fit needs y
    Tags &requires_y(bool v = true) { return flag("target_tags", "required", v); }
    // the estimator checks nothing of its input, as a dummy transformer
    Tags &no_validation() { return flag(nullptr, "no_validation", true); }
    // false: transform before any fit gives what it gives after one
    Tags &requires_fit(bool v) { return flag(nullptr, "requires_fit", v); }
    // transform keeps float64 and float32, the two float dtypes scikit-learn checks
    Tags &preserves_floats() { return preserves_dtype({"float64", "float32"}); }

    py::object apply(py::object tags) const {
        if (tags.attr("transformer_tags").is_none()) {
            py::handle TransformerTags =
                once([] { return py::module_::import("sklearn.utils").attr("TransformerTags"); });
            tags.attr("transformer_tags") = TransformerTags();
        }
        if (set_preserves_) {
            py::list dtypes;
            for (const std::string &d : preserves_) dtypes.append(py::str(d));
            tags.attr("transformer_tags").attr("preserves_dtype") = dtypes;
        }
        for (const Flag &f : flags_) {
            py::object owner = f.group ? tags.attr(f.group) : tags;
            owner.attr(f.field) = pybool(f.value);
        }
        return tags;
    }

  private:
    struct Flag {
        const char *group;  // the tags' sub-dataclass, or null for a top-level field
        const char *field;
        bool value;
    };
    Tags &flag(const char *group, const char *field, bool value) {
        flags_.push_back({group, field, value});
        return *this;
    }
    std::vector<Flag> flags_;
    std::vector<std::string> preserves_;
    bool set_preserves_ = false;
};

namespace detail {
inline bool from_sklearn(py::handle cls) {
    return text_is(cls.attr("__module__").attr("partition")(".")[py::int_(0)], "sklearn");
}

// The tags of the bases of `cls` for `self`: super()'s when they lead to a root
// (BaseEstimator, or a package class's own tags), else BaseEstimator's.
inline py::object base_tags(py::handle cls, py::handle self) {
    py::handle BaseEstimator = once([] { return py::module_::import("sklearn.base").attr("BaseEstimator"); });
    py::tuple mro = snapshot(py::type::handle_of(self).attr("__mro__"));
    bool rooted = contains(mro, BaseEstimator);
    if (!rooted) {
        // the next class after `cls` with tags of its own: a package class roots them itself
        bool after = false;
        for (py::handle c : mro) {
            if (after && contains(c.attr("__dict__"), py::str("__sklearn_tags__"))) {
                rooted = !from_sklearn(c);
                break;
            }
            after = after || c.is(cls);
        }
    }
    if (!rooted) return BaseEstimator.attr("__sklearn_tags__")(self);
    py::handle super = once([] { return py::module_::import("builtins").attr("super"); });
    return super(cls, self).attr("__sklearn_tags__")();
}
}  // namespace detail

// Gives the class being built its __sklearn_tags__: the bases' tags with `tags` applied.
inline void def_tags(ClassBuilder &b, Tags tags) {
    std::shared_ptr<py::handle> cls = b.class_cell();
    b.def(
        "__sklearn_tags__",
        [cls, tags](py::object self) { return tags.apply(detail::base_tags(*cls, self)); },
        py::arg("self"));
}

inline ClassBuilder &ClassBuilder::tags(const Tags &t) {
    def_tags(*this, t);
    return *this;
}

}  // namespace fx
