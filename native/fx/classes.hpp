// fx/classes.hpp -- Python classes built the way a `class` statement builds them
//
// types.prepare_class(name, bases, kwds), the namespace filled with every method
// and attribute, and only then the metaclass call, so that base-class hooks
// (__init_subclass__, ABCMeta, scikit-learn's output wrapping) see all methods.
// Instances are ordinary Python objects: all state lives in their __dict__.
#pragma once
#include "function.hpp"

#include <memory>

namespace FX_HIDDEN fx {

class Tags;  // tags.hpp

class ClassBuilder {
  public:
    ClassBuilder(py::module_ m, const char *name, py::tuple bases = py::tuple(),
                 const char *doc = nullptr, py::dict class_kwargs = py::dict())
        : m_(m), name_(name), bases_(bases) {
        module_ = m.attr("__name__").cast<std::string>();
        py::tuple r = py::module_::import("types").attr("prepare_class")(name, bases, class_kwargs);
        meta_ = r[0];
        ns_ = r[1];
        kwds_ = r[2];
        ns_["__module__"] = module_;
        ns_["__qualname__"] = name_;
        ns_["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
    }
    // Instance method: the callable's first parameter is the instance, and the
    // extras start with py::arg("self").
    template <typename F, typename... Extra>
    ClassBuilder &def(const char *name, F &&f, const Extra &...extra) {
        ns_[name] = native_function(module_, name_ + "." + name, std::forward<F>(f), extra...);
        return *this;
    }
    template <typename F, typename... Extra>
    ClassBuilder &def_static(const char *name, F &&f, const Extra &...extra) {
        ns_[name] = py::module_::import("builtins").attr("staticmethod")(
            native_function(module_, name_ + "." + name, std::forward<F>(f), extra...));
        return *this;
    }
    template <typename F, typename... Extra>
    ClassBuilder &def_classmethod(const char *name, F &&f, const Extra &...extra) {
        ns_[name] = py::module_::import("builtins").attr("classmethod")(
            native_function(module_, name_ + "." + name, std::forward<F>(f), extra...));
        return *this;
    }
    template <typename F>
    ClassBuilder &def_property_readonly(const char *name, F &&f, const char *doc = nullptr) {
        ns_[name] = py::module_::import("builtins").attr("property")(
            native_function(module_, name_ + "." + name, std::forward<F>(f), py::arg("self")),
            py::none(), py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
        return *this;
    }
    template <typename G, typename S>
    ClassBuilder &def_property(const char *name, G &&getter, S &&setter, const char *doc = nullptr) {
        ns_[name] = py::module_::import("builtins").attr("property")(
            native_function(module_, name_ + "." + name, std::forward<G>(getter), py::arg("self")),
            native_function(module_, name_ + "." + name, std::forward<S>(setter), py::arg("self"),
                            py::arg("value")),
            py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
        return *this;
    }
    // Abstract operation: wraps the function with abc.abstractmethod.
    template <typename F, typename... Extra>
    ClassBuilder &def_abstract(const char *name, F &&f, const Extra &...extra) {
        ns_[name] = py::module_::import("abc").attr("abstractmethod")(
            native_function(module_, name_ + "." + name, std::forward<F>(f), extra...));
        return *this;
    }
    ClassBuilder &attr(const char *name, py::object value) {
        ns_[name] = std::move(value);
        return *this;
    }
    // scikit-learn's tags of the class: fx::def_tags (tags.hpp)
    ClassBuilder &tags(const Tags &t);
    const std::string &qualname() const { return name_; }
    const std::string &module_name() const { return module_; }
    // The class once finish() made it, for its methods that name it (as a Python
    // method's `__class__` cell serves super()); empty before. The class lives as
    // long as its module, so the reference is leaked on purpose.
    std::shared_ptr<py::handle> class_cell() { return cell_; }

    // Creates the class and publishes it as an attribute of the module.
    py::object finish() {
        py::object cls = meta_(name_, bases_, ns_, **kwds_);
        m_.attr(name_.c_str()) = cls;
        *cell_ = py::handle(cls).inc_ref();
        return cls;
    }

  private:
    py::module_ m_;
    std::string name_, module_;
    py::tuple bases_;
    py::object meta_, ns_, kwds_;
    std::shared_ptr<py::handle> cell_ = std::make_shared<py::handle>();
};

}  // namespace fx
