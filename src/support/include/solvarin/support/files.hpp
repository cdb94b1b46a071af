// File helpers.
#pragma once

#include <pybind11/pybind11.h>

#include "solvarin/support/temporaries.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <unordered_map>

namespace solvarin::support {

namespace py = pybind11;

// Writes `data` to `path` atomically: into a temporary sibling first (created owner-only,
// so no other user can read it while it is written, and named with its owner by
// create_owned_temporary, which clears the folder of dead writers' temporaries the first
// time this process writes there), flushed to disk, given `mode`, then renamed over the
// target. Readers see the old file or the whole new one, never a part.
// Without `mode` the file keeps the mode a plain write would leave: an existing file its
// own, a new one 0666 less the umask. Runs without the GIL; a failure raises OSError with
// the errno and the target's path, and leaves the target as it was. A path holding a NUL
// raises ValueError("embedded null byte"), as open() does. The rename replaces a symlink
// at `path` (the file it pointed to is untouched) and breaks hard links.
void atomic_write_file(const std::string &path, std::string_view data,
                       std::optional<mode_t> mode = std::nullopt);

// The same, the temporary made in the folder `staging` (create_owned_temporary_in) and
// renamed from there into `path`, for a cache of many folders that keeps its temporaries in
// one; a rename refused across file systems (EXDEV) writes beside `path` instead.
void atomic_write_file_staged(const std::string &staging, const std::string &path,
                              std::string_view data, std::optional<mode_t> mode = std::nullopt);

// A new empty temporary sibling of the path-like `path`, named with its owner and created
// owner-only by create_owned_temporary (the folder cleared of dead writers' temporaries the
// first time this process writes there), for a library call that writes it and then a rename
// over `path`: its path as text. OSError with the errno and the target's path on failure. The
// caller removes it when the write or the rename fails.
py::str owned_temporary_file(py::handle path);

// The bytes of a path-like object or text as the OS takes them (os.fsencode: the file
// system encoding, undecodable bytes kept), for C++ file calls; ValueError("embedded
// null byte") for a path holding a NUL, which C calls would cut short.
std::string fspath(py::handle path);

// posixpath.join(left, right) of two OS-byte paths: `right` itself when it is absolute.
std::string posix_join(const std::string &left, const std::string &right);

// posixpath.normpath(path) on OS bytes: empty and "." components dropped, ".." taking the
// component before it (kept where there is none to take in a relative path), two leading
// slashes (and only two) kept, "." for an empty result. A path that is normal already
// comes back as it is, with no splitting.
std::string posix_normpath(const std::string &path);

// The path as `os.path.realpath(path)` gives it (OS bytes in and out): absolute, every
// symbolic link followed, the parts that do not exist (a missing tail, a link to a missing
// file) kept as written, "." and ".." resolved on what is resolved so far, a link loop left
// unresolved from the loop on. For bounds checks: a link inside a folder that points to a
// missing file outside it resolves outside, so a write through it cannot escape unseen.
// Called with the GIL held (a current directory that is gone raises OSError, as
// os.getcwd() does). An absolute path that exists and passes no link costs one call to the
// kernel (Linux's openat2 with RESOLVE_NO_SYMLINKS); any other takes one lstat(2) per
// component.
std::string resolve_path(const std::string &path);

// The same, `complete` telling whether every link could be followed (false: a link loop,
// from which the path is left as written).
std::string resolve_path(const std::string &path, bool &complete);

// What `os.path.realpath(resolved_base + "/" + relative)` gives when `resolved_base` is a path
// that realpath leaves as it is and that holds no link (what resolve_path gave, completely,
// for a folder: a root kept resolved): only the components of `relative` are looked at, as
// realpath looks at them after the base's. `relative` is taken as written below the base:
// leading slashes add nothing, ".." climbs from what is resolved so far, above the base too.
// A path that exists and passes no link costs one call to the kernel (Linux's openat2 with
// RESOLVE_NO_SYMLINKS); any other takes one lstat(2) per component. With the GIL held.
std::string resolve_path_below(const std::string &resolved_base, const std::string &relative);

// The same; when the path exists and passes no link, `*reached` is set to what stat(2) says
// of it (from that one kernel call's handle), else cleared.
std::string resolve_path_below(const std::string &resolved_base, const std::string &relative,
                               std::optional<struct stat> *reached);

// What stat(2) says of `path` when the kernel reaches it through no link at all, the last
// component included (one openat2 call with RESOLVE_NO_SYMLINKS, for a handle that opens
// nothing); nothing where a link is on the way, the path is missing, or that call is refused
// or missing. Makes no Python call and leaves errno as it was: callable without the GIL.
std::optional<struct stat> stat_without_links(const std::string &path);

// A file that the kernel reaches through no link at all, the last component included,
// opened for reading: `fd` (the caller's to close) with what fstat(2) says of it, or fd -1
// where a link is on the way, the path is missing or cannot be opened, or openat2 is refused
// or missing. The open never waits (a FIFO opens at once) nor takes a terminal. Makes no
// Python call and leaves errno as it was: callable without the GIL.
struct OpenedFile {
  int fd = -1;
  struct stat info {};
};
OpenedFile open_without_links(const std::string &path);

// A name that becomes one directory below another (a device group's folder under the
// cache directory): ".." or a name holding "/" raises ValueError("group_name must name one
// directory (not '..', no '/'): NAME!r"). Anything that is not a str passes, for the
// caller's own type check or path join to refuse.
void require_directory_name(py::handle name);

// The OS path of `relative` below the user's home directory, as os.path.expanduser("~")
// finds it at this moment ($HOME, else the password database), for C++ file calls.
std::string home_file(std::string_view relative);

// The version of a file as stat(2) shows it (links followed). A write changes the size or
// the times (the change time cannot be set back by hand), and a replacement by rename
// changes the inode, so two equal stamps mean the same contents, with one blind spot: a
// rewrite to the same size within one tick of the file system's clock.
struct FileStamp {
  bool exists = false;  // false: the file is missing (ENOENT); all else is zero
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileStamp &, const FileStamp &) = default;
};

// The stamp of `path`, a missing file's included; std::nullopt when stat fails otherwise
// (no access, a file in the way of a folder), for the caller's own read to report.
std::optional<FileStamp> file_stamp(const std::string &path);

// The stamp in what stat(2) gave for an existing file.
FileStamp stamp_of(const struct stat &info);

// The wall clock in nanoseconds since the epoch (CLOCK_REALTIME), as file times count.
std::int64_t wall_clock_ns();

// Values derived from files (parsed settings, say), made again only when a file changes,
// for settings that are read on every call yet may be edited by hand or by another process
// at any moment. `get` costs one stat(2) while the file is unchanged.
//
// The blind spot of the stamp is closed by keeping only what was made from a settled file:
// one whose last change lies more than `settle` before the moment it was stat'ed. Any later
// write then gets a later time stamp, as long as `settle` exceeds the file system's time
// stamp granularity (nanoseconds on Linux's own file systems, 2 s on FAT, the default). A
// file changed less than `settle` ago is read again on every call, as without the cache.
//
// An instance belongs to one module and lives as long as the process: make it with `new`
// and never delete it, since its values must not be released after the interpreter.
class FileDerived {
 public:
  explicit FileDerived(std::chrono::nanoseconds settle = std::chrono::seconds(2))
      : settle_(settle) {}

  // The value made for `path` by `make()` (which reads the file itself and raises what
  // that read raises, a missing file included when that is an error), taken from the
  // cache while stat shows the stamp the value was made from.
  py::object get(const std::string &path, const std::function<py::object()> &make);

  // The same, for a caller that has just stat'ed `path` itself: `stamp` is what that stat
  // gave (std::nullopt for a failure other than a missing file), `stat_time_ns` the wall
  // clock read before it.
  py::object get(const std::string &path, const std::optional<FileStamp> &stamp,
                 std::int64_t stat_time_ns, const std::function<py::object()> &make);

  // Forgets every value (after the module itself rewrote a file, say).
  void clear() { entries_.clear(); }

 private:
  struct Entry {
    FileStamp stamp;
    py::object value;
  };
  std::chrono::nanoseconds settle_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace solvarin::support
