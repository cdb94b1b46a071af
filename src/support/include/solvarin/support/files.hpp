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
// Without `mode` the file keeps the mode a plain write would leave: an existing file its
// own, a new one 0666 less the umask. Runs without the GIL; a failure raises OSError with
// the errno and the target's path, and leaves the target as it was. A path holding a NUL
// raises ValueError("embedded null byte"), as open() does. The rename replaces a symlink
// at `path` (the file it pointed to is untouched) and breaks hard links.
void atomic_write_file(const std::string &path, std::string_view data,
                       std::optional<mode_t> mode = std::nullopt);

// The bytes of a path-like object or text as the OS takes them (os.fsencode: the file
// system encoding, undecodable bytes kept), for C++ file calls; ValueError("embedded
// null byte") for a path holding a NUL, which C calls would cut short.
std::string fspath(py::handle path);

// A name that becomes one directory below another (a device group's folder under the
// cache directory): ".." or a name holding "/" raises ValueError("group_name must name one
// directory (not '..', no '/'): NAME!r"). Anything that is not a str passes, for the
// caller's own type check or path join to refuse.
void require_directory_name(py::handle name);

}  // namespace solvarin::support
