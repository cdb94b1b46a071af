// File helpers.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace solvarin::support {

namespace py = pybind11;

// Writes `data` to `path` atomically: into a temporary sibling first (created owner-only,
// so no other user can read it while it is written), flushed to disk, given `mode`, then
// renamed over the target. Readers see the old file or the whole new one, never a part.
// Without `mode` the file gets what open() would give a new file: 0666 less the umask.
// Runs without the GIL; a failure raises OSError with the errno and the path, and leaves
// the target as it was.
void atomic_write_file(const std::string &path, std::string_view data,
                       std::optional<mode_t> mode = std::nullopt);

// The bytes of a path-like object or text as the OS takes them (os.fsencode: the file
// system encoding, undecodable bytes kept), for C++ file calls.
std::string fspath(py::handle path);

}  // namespace solvarin::support
