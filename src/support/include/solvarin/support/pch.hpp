// The precompiled header shared by every extension module: the Python and pybind11
// headers and the standard headers most modules use. Keep project headers out of it,
// so that editing the toolkit does not rebuild the header.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
