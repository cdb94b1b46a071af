// Functions whose parameters are described by a table: names, declared types, defaults and
// keyword-only marks, checked on entry by one rule.
//
// The rule is the one annotated Python functions of this system follow: an `int` takes any
// real number and uses int() of it (True counts as 1); `float` takes float() of it; `bool`
// takes any object by its truth value; `str`, `bytes`, `list`, `dict`, `tuple` and `set`
// take exactly that type (no subclass); None passes only where None is the default; other
// declarations are not checked. A refusal is "Argument 'x' has incorrect type (expected T,
// got U)". A declared `str`, `dict` or `list` result must be exactly that type or None,
// else "Expected dict, got list".
//
// A table of such signatures drives the binding: `declared_function<Self, R, O, K>` makes
// one function-like callable whose argument names, defaults and keyword-only part come from
// the table, and whose body receives the checked arguments as an array.
#pragma once

#include "function.hpp"

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <utility>

namespace solvarin::support {

namespace py = pybind11;

enum class Declared : unsigned char { Any, Int, Float, Bool, Str, Bytes, List, Dict, Tuple, Set };

struct Param {
  enum class Default : unsigned char { Required, None, Int, Float, Text, True, False };

  const char *name = nullptr;
  Declared type = Declared::Any;
  Default fallback = Default::Required;
  long long int_value = 0;
  double float_value = 0;
  const char *text = nullptr;
  bool keyword_only = false;

  constexpr bool required() const { return fallback == Default::Required; }
};

// Table entries: `arg("x", Declared::Int)`, `none("x", Declared::Str)` (default None),
// `with_int("page", Declared::Int, 1)`, `with_text`, `with_bool`, `with_float`; `kw(...)`
// makes one keyword-only.
constexpr Param arg(const char *name, Declared type = Declared::Any) {
  return Param{name, type};
}
constexpr Param none(const char *name, Declared type = Declared::Any) {
  return Param{name, type, Param::Default::None};
}
constexpr Param with_int(const char *name, Declared type, long long value) {
  return Param{name, type, Param::Default::Int, value};
}
constexpr Param with_float(const char *name, Declared type, double value) {
  return Param{name, type, Param::Default::Float, 0, value};
}
constexpr Param with_text(const char *name, Declared type, const char *value) {
  return Param{name, type, Param::Default::Text, 0, 0, value};
}
constexpr Param with_bool(const char *name, Declared type, bool value) {
  return Param{name, type, value ? Param::Default::True : Param::Default::False};
}
constexpr Param kw(Param param) {
  param.keyword_only = true;
  return param;
}

constexpr std::size_t kMaxDeclaredParams = 13;

struct Signature {
  std::array<Param, kMaxDeclaredParams> params{};
  std::size_t count = 0;

  constexpr Signature() = default;
  constexpr Signature(std::initializer_list<Param> list) {
    for (const Param &param : list) params[count++] = param;
  }
  // Required positional parameters come first, then positional ones with defaults, then
  // keyword-only ones.
  constexpr std::size_t required() const {
    std::size_t n = 0;
    while (n < count && params[n].required() && !params[n].keyword_only) ++n;
    return n;
  }
  constexpr std::size_t keyword_only() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) n += params[i].keyword_only ? 1 : 0;
    return n;
  }
  constexpr std::size_t optional() const { return count - required() - keyword_only(); }
};

// The value a parameter's default stands for.
py::object declared_default(const Param &param);

// The checked (and converted) argument.
py::object check_declared(const Param &param, py::handle value);

// Checks every argument of `signature` in order, replacing each by its converted value.
void check_declared_arguments(const Signature &signature, py::object *args);

// A declared `str`, `dict` or `list` result: exactly that type or None. Other declarations
// pass anything.
void check_declared_result(Declared type, py::handle result);

// The body of a table-driven callable: `entry` is the caller's table row, `self` the
// instance (null for a plain or static function), `args` the bound arguments in order.
using DeclaredBody = py::object (*)(const void *entry, py::handle self, py::object *args);

namespace detail {
template <std::size_t>
using object_t = py::object;

template <bool Self, std::size_t... I>
auto declared_lambda(DeclaredBody body, const void *entry, std::index_sequence<I...>) {
  if constexpr (Self) {
    return [body, entry](py::object self, object_t<I>... values) -> py::object {
      std::array<py::object, sizeof...(I) + 1> args{self, std::move(values)...};
      return body(entry, self, args.data() + 1);
    };
  } else {
    return [body, entry](object_t<I>... values) -> py::object {
      std::array<py::object, sizeof...(I) + 1> args{py::object(), std::move(values)...};
      return body(entry, py::handle(), args.data() + 1);
    };
  }
}

template <std::size_t R, std::size_t O, std::size_t K, bool Self, typename F, std::size_t... A,
          std::size_t... B, std::size_t... C>
py::object declared_make(FunctionNames names, const Signature &sig, F &&f, const char *doc,
                         std::index_sequence<A...>, std::index_sequence<B...>,
                         std::index_sequence<C...>) {
  auto self_arg = [] {
    if constexpr (Self) {
      return std::make_tuple(py::arg("self"));
    } else {
      return std::make_tuple();
    }
  }();
  return std::apply(
      [&](auto... first) {
        if constexpr (K == 0) {
          return make_function(std::move(names), std::forward<F>(f), first...,
                               py::arg(sig.params[A].name)...,
                               py::arg_v(sig.params[R + B].name, declared_default(sig.params[R + B]))...,
                               doc);
        } else {
          return make_function(
              std::move(names), std::forward<F>(f), first..., py::arg(sig.params[A].name)...,
              py::arg_v(sig.params[R + B].name, declared_default(sig.params[R + B]))...,
              py::kw_only(),
              py::arg_v(sig.params[R + O + C].name, declared_default(sig.params[R + O + C]))...,
              doc);
        }
      },
      self_arg);
}
}  // namespace detail

// A function-like callable for one table row: R required, O optional positional and K
// keyword-only parameters (the counts of `sig`, given at compile time); `Self` adds the
// instance as a first parameter named `self`. Arguments reach `body` unchecked: the body
// calls `check_declared_arguments` when it is ready to.
template <bool Self, std::size_t R, std::size_t O, std::size_t K>
py::object declared_function(FunctionNames names, const Signature &sig, DeclaredBody body,
                             const void *entry, const char *doc) {
  auto lambda = detail::declared_lambda<Self>(body, entry, std::make_index_sequence<R + O + K>());
  return detail::declared_make<R, O, K, Self>(std::move(names), sig, std::move(lambda), doc,
                                              std::make_index_sequence<R>(),
                                              std::make_index_sequence<O>(),
                                              std::make_index_sequence<K>());
}

}  // namespace solvarin::support
