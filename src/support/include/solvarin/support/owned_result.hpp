// What a helper that runs a caller's body may hand back.
//
// pybind11's accessors (`obj.attr("x")`, `obj["k"]`, `seq[i]`, `list[i]`, `tuple[i]`) hold a
// borrowed pointer to the object they were taken from and read it only when converted. A
// lambda whose deduced return type is one (`return f().attr("x");`) hands out an accessor
// into the temporary `f()`, freed when the lambda returns; whoever converts it then reads
// freed memory. Every helper that returns or converts what a callable returns checks that
// type here, which refuses an accessor at compile time:
//
//   auto in_session(..., F &&body) -> support::not_an_accessor<decltype(body(conn))>;
//   static_assert(support::owned_result<decltype(body())>);  // a helper returning py::object
#pragma once

#include <pybind11/pybind11.h>

#include <type_traits>

namespace solvarin::support {

namespace py = pybind11;

namespace detail {

template <class T>
struct is_accessor : std::false_type {};

template <class Policy>
struct is_accessor<py::detail::accessor<Policy>> : std::true_type {};

template <class T>
struct checked_result {
  static_assert(!is_accessor<std::remove_cvref_t<T>>::value,
                "this body returns a pybind11 accessor (.attr(...) or [...]), which points into "
                "an object its own return frees: give the lambda the return type `-> py::object` "
                "(or return py::object(...)) so that it hands back an owned reference");
  using type = T;
};

// The result type of a function pointer or of a function object's one call operator; void
// (nothing to check) for anything else (a member pointer, a generic lambda).
template <class F, class = void>
struct call_result {
  using type = void;
};

template <class R, class... A>
struct call_result<R (*)(A...), void> {
  using type = R;
};

template <class R, class... A>
struct call_result<R (*)(A...) noexcept, void> {
  using type = R;
};

template <class M>
struct member_call_result {
  using type = void;
};

template <class R, class C, class... A>
struct member_call_result<R (C::*)(A...)> {
  using type = R;
};

template <class R, class C, class... A>
struct member_call_result<R (C::*)(A...) const> {
  using type = R;
};

template <class R, class C, class... A>
struct member_call_result<R (C::*)(A...) noexcept> {
  using type = R;
};

template <class R, class C, class... A>
struct member_call_result<R (C::*)(A...) const noexcept> {
  using type = R;
};

template <class F>
struct call_result<F, std::void_t<decltype(&F::operator())>>
    : member_call_result<decltype(&F::operator())> {};

}  // namespace detail

// `T`, the result type of a caller's body, refused at compile time when it is an accessor.
template <class T>
using not_an_accessor = typename detail::checked_result<T>::type;

// True for a result type that is no accessor; for an accessor, the refusal above.
template <class T>
inline constexpr bool owned_result = std::is_same_v<not_an_accessor<T>, T>;

// The result type of callable `F` where it has one (see detail::call_result).
template <class F>
using call_result_t = typename detail::call_result<std::decay_t<F>>::type;

}  // namespace solvarin::support
