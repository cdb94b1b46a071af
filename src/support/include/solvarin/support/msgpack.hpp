// A native msgpack decoder for the common subset of the format, for hot paths that decode a
// small message per step through the msgpack library.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <vector>

namespace solvarin::support {

namespace py = pybind11;

// What `msgpack.unpackb(data, strict_map_key=False, object_hook=hook)` (msgpack 1.x
// defaults: raw=False, use_list=True) gives for `data`, a bytes-like object: nil, booleans,
// integers, floats, str, bin (bytes), arrays (lists) and maps (dicts) built natively. The
// hook is called only for maps that hold one of `hook_markers` (exact bytes keys) as a
// key, or for every map when there are no markers: a hook that leaves every other map as
// it is (msgpack-numpy's `decode`, whose markers are b"nd" and b"complex") then gives the
// library's own result. Anything outside the subset (ext types and time stamps, a map key
// that is a container, invalid UTF-8, malformed or trailing data, nesting deeper than the
// library's limit) gives std::nullopt before the hook has seen any map, so that the caller
// makes the library call and gets its exact result or error. Needs the GIL.
std::optional<py::object> decode_msgpack(py::handle data, py::handle hook,
                                         const std::vector<py::object> &hook_markers);

}  // namespace solvarin::support
