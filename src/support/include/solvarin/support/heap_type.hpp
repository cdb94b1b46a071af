// The heap-type builder: ordinary Python classes whose methods are C++ functions.
//
// The class is made the way a `class` statement makes it (types.new_class: metaclass of
// the bases, __prepare__, __init_subclass__), so it has an instance __dict__, can derive
// from any Python class (RuntimeError, tkinter.Tk, another module's class), can be
// subclassed without calling super().__init__(), and deep-copies like a Python class.
// Members are added in the order of the calls, which is the order of the class body.
#pragma once

#include "function.hpp"

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <utility>

namespace solvarin::support {

namespace py = pybind11;

namespace detail {
template <typename... Extra>
constexpr bool names_arguments = (std::is_base_of_v<py::arg, Extra> || ...);

// The number of arguments of a plain function or a non-generic lambda; 0 where it cannot
// be read (a generic lambda, a callable object with several call operators).
template <typename F>
struct argument_count {
  static constexpr std::size_t value = 0;
};
template <typename R, typename... A>
struct argument_count<R (*)(A...)> {
  static constexpr std::size_t value = sizeof...(A);
};
template <typename C, typename R, typename... A>
struct argument_count<R (C::*)(A...) const> {
  static constexpr std::size_t value = sizeof...(A);
};
template <typename C, typename R, typename... A>
struct argument_count<R (C::*)(A...)> {
  static constexpr std::size_t value = sizeof...(A);
};
template <typename F>
constexpr std::size_t arguments_of() {
  using T = std::decay_t<F>;
  if constexpr (requires { &T::operator(); }) {
    return argument_count<decltype(&T::operator())>::value;
  } else {
    return argument_count<T>::value;
  }
}

// pybind11 wants an annotation for every argument once any is given; the instance (or
// class) argument of a member gets its own here, so callers annotate only their own. A
// member taking nothing but the instance is named too, so that it reports `(self)`.
template <typename F, typename... Extra>
py::object make_member(FunctionNames names, const char *first, F &&f, const Extra &...extra) {
  if constexpr (names_arguments<Extra...> || arguments_of<F>() == 1) {
    return make_function(std::move(names), std::forward<F>(f), py::arg(first), extra...);
  } else {
    return make_function(std::move(names), std::forward<F>(f), extra...);
  }
}
}  // namespace detail

class ClassBuilder {
 public:
  // `bases` is a tuple of classes (empty for `object`); the class goes into `scope`.
  ClassBuilder(py::module_ scope, std::string name, py::tuple bases = py::tuple());

  ClassBuilder &doc(const char *text);

  // An instance method: `f` takes the instance first.
  template <typename F, typename... Extra>
  ClassBuilder &def(const char *name, F &&f, const Extra &...extra) {
    ns_[name] = detail::make_member(names(name), "self", std::forward<F>(f), extra...);
    return *this;
  }
  template <typename F, typename... Extra>
  ClassBuilder &def_static(const char *name, F &&f, const Extra &...extra) {
    ns_[name] = builtin("staticmethod")(make_function(names(name), std::forward<F>(f), extra...));
    return *this;
  }
  // `f` takes the class first.
  template <typename F, typename... Extra>
  ClassBuilder &def_classmethod(const char *name, F &&f, const Extra &...extra) {
    ns_[name] = builtin("classmethod")(
        detail::make_member(names(name), "cls", std::forward<F>(f), extra...));
    return *this;
  }
  template <typename Get>
  ClassBuilder &def_property_readonly(const char *name, Get &&get, const char *doc = nullptr) {
    return property(name, make_function(names(name), std::forward<Get>(get)), py::none(), doc);
  }
  template <typename Get, typename Set>
  ClassBuilder &def_property(const char *name, Get &&get, Set &&set, const char *doc = nullptr) {
    return property(name, make_function(names(name), std::forward<Get>(get)),
                    make_function(names(name), std::forward<Set>(set)), doc);
  }
  // A class attribute (a constant, a table, a nested class, a descriptor).
  ClassBuilder &attr(const char *name, py::object value);

  // The qualified name that members are given (the class's own __qualname__).
  const std::string &qualname() const { return qualname_; }

  // Makes the class, binds it as `scope.<name>` and returns it.
  py::object finish();

 private:
  FunctionNames names(const char *member) const;
  ClassBuilder &property(const char *name, py::object get, py::object set, const char *doc);
  static py::object builtin(const char *name);

  py::module_ scope_;
  std::string name_;
  std::string qualname_;
  std::string module_name_;
  py::tuple bases_;
  py::dict ns_;
};

}  // namespace solvarin::support
