#include "solvarin/support/files.hpp"
#include "solvarin/support/predicates.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__linux__) && defined(SYS_openat2)
#include <linux/openat2.h>
#endif
#include <cerrno>
#include <climits>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <unordered_map>
#include <vector>

namespace solvarin::support {

namespace {

struct Failure {
  int error = 0;
  std::string path;
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes `data` into a new owned temporary (in `staging`, or beside `path` when it is empty)
// and renames it over `path`. A staged temporary that cannot be renamed across file systems
// is written again beside `path`.
Failure write_via_temporary(const std::string &path, std::string_view data, mode_t mode,
                            const std::string &staging) {
  const size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string tmp_path;
  // Owner-only while written.
  int fd = staging.empty() ? create_owned_temporary(path, tmp_path, 0600)
                           : create_owned_temporary_in(staging, path, tmp_path, 0600);
  if (fd < 0) return {errno, path};
  auto fail = [&]() {
    Failure f{errno, path};
    ::close(fd);
    ::unlink(tmp_path.c_str());
    return f;
  };
  // Errors name the target, as a plain write's would; the temporary is an implementation detail.
  if (!write_all(fd, data)) return fail();
  if (::fchmod(fd, mode) != 0) return fail();
  if (::fsync(fd) != 0) return fail();
  if (::close(fd) != 0) {
    Failure f{errno, path};
    ::unlink(tmp_path.c_str());
    return f;
  }
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) {
    Failure f{errno, path};
    ::unlink(tmp_path.c_str());
    if (f.error == EXDEV && !staging.empty()) return write_via_temporary(path, data, mode, {});
    return f;
  }
  // Make the rename itself durable.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// The process umask, read without changing it (Linux reports it in /proc); elsewhere it is
// set and put back at once.
mode_t current_umask() {
  if (FILE *status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status)) {
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    }
    std::fclose(status);
    if (found) return static_cast<mode_t>(mask);
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// The mode a plain write leaves: an existing file keeps its own, a new one gets 0666 less
// the umask.
mode_t plain_write_mode(const std::string &path) {
  struct stat existing;
  if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    return existing.st_mode & 07777;
  }
  return 0666 & ~current_umask();
}

void refuse_embedded_nul(const std::string &path) {
  if (path.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    throw py::error_already_set();
  }
}

}  // namespace

namespace {

void write_atomically(const std::string &staging, const std::string &path, std::string_view data,
                      std::optional<mode_t> mode) {
  refuse_embedded_nul(path);
  refuse_embedded_nul(staging);
  Failure failure;
  {
    py::gil_scoped_release release;
    failure = write_via_temporary(path, data, mode ? *mode : plain_write_mode(path), staging);
  }
  if (failure.error != 0) {
    errno = failure.error;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, failure.path.c_str());
    throw py::error_already_set();
  }
}

}  // namespace

void atomic_write_file(const std::string &path, std::string_view data, std::optional<mode_t> mode) {
  write_atomically({}, path, data, mode);
}

void atomic_write_file_staged(const std::string &staging, const std::string &path,
                              std::string_view data, std::optional<mode_t> mode) {
  write_atomically(staging.empty() ? std::string(".") : staging, path, data, mode);
}

py::str owned_temporary_file(py::handle path) {
  const std::string target = fspath(path);
  std::string temporary;
  int fd, error = 0;
  {
    py::gil_scoped_release unlocked;
    fd = create_owned_temporary(target, temporary);
    if (fd < 0) error = errno;
    if (fd >= 0) ::close(fd);
  }
  if (fd < 0) {
    errno = error;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, target.c_str());
    throw py::error_already_set();
  }
  PyObject *text =
      PyUnicode_DecodeFSDefaultAndSize(temporary.data(), static_cast<Py_ssize_t>(temporary.size()));
  if (!text) {
    ::unlink(temporary.c_str());
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::str>(text);
}

std::string fspath(py::handle path) {
  if (PyUnicode_CheckExact(path.ptr())) {
    // os.fsencode of a str, without the call: the file system encoding, surrogateescape.
    PyObject *encoded = PyUnicode_EncodeFSDefault(path.ptr());
    if (!encoded) throw py::error_already_set();
    std::string bytes(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
    Py_DECREF(encoded);
    refuse_embedded_nul(bytes);
    return bytes;
  }
  std::string bytes = py::bytes(py::module_::import("os").attr("fsencode")(path));
  refuse_embedded_nul(bytes);  // the C calls would cut the path there
  return bytes;
}

void require_directory_name(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) return;
  py::str text = py::reinterpret_borrow<py::str>(name);
  if (text.equal(py::str("..")) || truth(text.attr("__contains__")("/"))) {
    PyErr_Format(PyExc_ValueError, "group_name must name one directory (not '..', no '/'): %R",
                 name.ptr());
    throw py::error_already_set();
  }
}

std::string home_file(std::string_view relative) {
  std::string home;
  if (const char *from_env = std::getenv("HOME")) {
    home = from_env;
    while (!home.empty() && home.back() == '/') home.pop_back();  // as expanduser strips it
  } else {
    home = fspath(py::module_::import("os.path").attr("expanduser")("~"));
    if (home == "/") home.clear();
  }
  return home + "/" + std::string(relative);
}

FileStamp stamp_of(const struct stat &st) {
  auto ns = [](const struct timespec &t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return FileStamp{true, st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

std::optional<FileStamp> file_stamp(const std::string &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileStamp{};
    return std::nullopt;
  }
  return stamp_of(st);
}

std::int64_t wall_clock_ns() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

namespace {

// Whether no write can follow with the same stamp: the file was last changed more than
// `settle` before `now` (a missing file has no contents to confuse).
bool settled(const FileStamp &stamp, std::int64_t now, std::chrono::nanoseconds settle) {
  if (!stamp.exists) return true;
  const std::int64_t last = std::max(stamp.modified_ns, stamp.changed_ns);
  return last < now - static_cast<std::int64_t>(settle.count());
}

// A few paths per module at most (HOME changing in tests); past that the map starts over.
constexpr size_t kMaxFileEntries = 16;

}  // namespace

py::object FileDerived::get(const std::string &path, const std::function<py::object()> &make) {
  refuse_embedded_nul(path);
  const std::int64_t now = wall_clock_ns();
  return get(path, file_stamp(path), now, make);
}

py::object FileDerived::get(const std::string &path, const std::optional<FileStamp> &stamp,
                            std::int64_t now, const std::function<py::object()> &make) {
  refuse_embedded_nul(path);
  if (stamp) {
    auto found = entries_.find(path);
    if (found != entries_.end() && found->second.stamp == *stamp) return found->second.value;
  }
  entries_.erase(path);
  py::object value = make();
  // `make` may run Python code that reached this cache again: only now is the map touched.
  if (stamp && settled(*stamp, now, settle_)) {
    if (entries_.size() >= kMaxFileEntries) entries_.clear();
    entries_.insert_or_assign(path, Entry{*stamp, value});
  }
  return value;
}

namespace {

// posixpath's split, join and normpath on OS bytes.
std::pair<std::string, std::string> split_path(const std::string &path) {
  const size_t cut = path.rfind('/') + 1;  // 0 when there is no slash
  std::string head = path.substr(0, cut), tail = path.substr(cut);
  if (!head.empty() && head.find_first_not_of('/') != std::string::npos) {
    head.erase(head.find_last_not_of('/') + 1);
  }
  return {head, tail};
}

std::string join_path(const std::string &left, const std::string &right) {
  return posix_join(left, right);
}

// Whether `path` is as normalize_path leaves it: no empty, "." or ".." component and no
// slash at the end (but the root itself).
bool is_normal_path(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  size_t start = path.front() == '/' ? 1 : 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// What realpath's final normpath leaves: its walk never keeps a second leading slash.
std::string normalize_path(const std::string &path) {
  std::string out = posix_normpath(path);
  if (out.size() >= 2 && out[0] == '/' && out[1] == '/') out.erase(0, 1);
  return out;
}

// os.path.realpath's walk (non-strict): `seen` maps each link met to what it resolved to,
// or to nothing while it is being resolved, which is how a loop shows.
bool join_real_path(std::string &path, std::string rest,
                    std::unordered_map<std::string, std::optional<std::string>> &seen) {
  if (!rest.empty() && rest.front() == '/') {
    rest.erase(0, 1);
    path = "/";
  }
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    std::string name = rest.substr(0, slash);
    rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (path.empty()) {
        path = "..";
      } else {
        auto [head, tail] = split_path(path);
        path = tail == ".." ? join_path(join_path(head, ".."), "..") : head;
      }
      continue;
    }
    std::string candidate = join_path(path, name);
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      path = std::move(candidate);
      continue;
    }
    if (auto found = seen.find(candidate); found != seen.end()) {
      if (found->second) {
        path = *found->second;
        continue;
      }
      path = join_path(candidate, rest);  // a loop: the rest stays as written
      return false;
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(candidate.c_str(), target.data(), target.size());
    if (length < 0) {  // gone since the lstat: taken as a plain name, as a failed lstat is
      path = std::move(candidate);
      continue;
    }
    target.resize(static_cast<size_t>(length));
    seen[candidate] = std::nullopt;
    if (!join_real_path(path, target, seen)) {
      path = join_path(path, rest);
      return false;
    }
    seen[candidate] = path;
  }
  return true;
}

// Whether `path` names an existing file that the kernel reaches through no link at all
// (stat_without_links); `*reached`, when asked for, gets what it found.
bool reached_without_links(const std::string &path, std::optional<struct stat> *reached) {
  std::optional<struct stat> found = stat_without_links(path);
  if (found && reached) *reached = found;
  return found.has_value();
}

// `path` opened with `flags` through openat2 with RESOLVE_NO_SYMLINKS, and what fstat(2) says
// of it; fd -1 when the open or the fstat fails or openat2 is missing. errno is left as it was.
OpenedFile open_reached_without_links(const std::string &path, std::uint64_t flags) {
  OpenedFile opened;
#if defined(__linux__) && defined(SYS_openat2)
  struct open_how how {};
  how.flags = flags;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const int saved = errno;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd >= 0) {
    if (::fstat(static_cast<int>(fd), &opened.info) == 0) {
      opened.fd = static_cast<int>(fd);
    } else {
      ::close(static_cast<int>(fd));
    }
  }
  errno = saved;
#else
  (void)path;
  (void)flags;
#endif
  return opened;
}

}  // namespace

std::optional<struct stat> stat_without_links(const std::string &path) {
  // A handle that opens nothing: enough for fstat.
  const OpenedFile opened = open_reached_without_links(path, O_PATH | O_CLOEXEC);
  if (opened.fd < 0) return std::nullopt;
  const int saved = errno;
  ::close(opened.fd);
  errno = saved;
  return opened.info;
}

OpenedFile open_without_links(const std::string &path) {
  return open_reached_without_links(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

std::string posix_join(const std::string &left, const std::string &right) {
  if (!right.empty() && right.front() == '/') return right;
  if (left.empty() || left.back() == '/') return left + right;
  return left + "/" + right;
}

std::string posix_normpath(const std::string &path) {
  if (is_normal_path(path)) return path;
  if (path.empty()) return ".";
  size_t initial = 0;
  if (path[0] == '/') initial = path.size() > 1 && path[1] == '/' && (path.size() < 3 || path[2] != '/') ? 2 : 1;
  // The parts are views of the path: one allocation for the list, one for the result.
  std::vector<std::string_view> parts;
  parts.reserve(32);
  const std::string_view text(path);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part != ".." || (!initial && parts.empty()) || (!parts.empty() && parts.back() == "..")) {
      parts.push_back(part);
    } else if (!parts.empty()) {
      parts.pop_back();
    }
  }
  std::string out(initial, '/');
  out.reserve(path.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string resolve_path(const std::string &path) {
  bool complete = true;
  return resolve_path(path, complete);
}

std::string resolve_path(const std::string &path, bool &complete) {
  complete = true;
  // An absolute path that exists and passes no link is its own resolution.
  if (!path.empty() && path.front() == '/' && reached_without_links(path, nullptr)) {
    return normalize_path(path);
  }
  std::unordered_map<std::string, std::optional<std::string>> seen;
  std::string resolved;
  complete = join_real_path(resolved, path, seen);
  if (resolved.empty() || resolved.front() != '/') {
    std::string cwd(PATH_MAX, '\0');
    if (!::getcwd(cwd.data(), cwd.size())) {
      PyErr_SetFromErrno(PyExc_OSError);
      throw py::error_already_set();
    }
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    resolved = join_path(cwd, resolved);
  }
  return normalize_path(resolved);
}

std::string resolve_path_below(const std::string &resolved_base, const std::string &relative) {
  return resolve_path_below(resolved_base, relative, nullptr);
}

std::string resolve_path_below(const std::string &resolved_base, const std::string &relative,
                               std::optional<struct stat> *reached) {
  if (reached) reached->reset();
  const std::string rest =
      relative.substr(std::min(relative.find_first_not_of('/'), relative.size()));
  // A path whose every component exists and none is a link is its own resolution: "."
  // and ".." work on it as the text says.
  const std::string joined = rest.empty() ? resolved_base : join_path(resolved_base, rest);
  if (reached_without_links(joined, reached)) return normalize_path(joined);
  // realpath meets the base's components first and finds no link among them, which leaves
  // the path walked so far equal to the base: the walk goes on from there.
  std::unordered_map<std::string, std::optional<std::string>> seen;
  std::string resolved = resolved_base;
  join_real_path(resolved, rest, seen);
  return normalize_path(resolved);
}

}  // namespace solvarin::support
