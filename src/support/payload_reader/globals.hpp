// The allow-list's plain globals, as the payload reader's machine uses them. Private to the
// toolkit.
#pragma once

#include "keys.hpp"
#include "reading.hpp"

#include <string>
#include <string_view>

namespace solvarin::support::payload {

// Whether `module.name` is one of the allow-list's globals.
bool allowed(std::string_view module, std::string_view name);

// The object an allowed global names.
py::object global_object(const std::string &module, const std::string &name);

// A text with its lone surrogates as backslash escapes, which any answer can carry.
py::str escaped(py::handle text);

// `callee(*args)` (`args` a tuple) for the plain globals of the allow-list, made and charged
// by the reader, their set items admitted as keys; null when `callee` is none of them.
py::object call_plain(Budget &budget, Keys &keys, PyObject *callee, PyObject *args);

// complex(*args) of numbers, or of one text.
py::object make_complex(Budget &budget, PyObject *args);

}  // namespace solvarin::support::payload
