#include "solvarin/support/files.hpp"
#include "solvarin/support/predicates.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <cstdio>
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

Failure write_via_sibling(const std::string &path, std::string_view data, mode_t mode) {
  // The folder part keeps its slash ("" for a bare name, "/" for the root).
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = path.substr(folder.size());
  const std::string dir = folder.empty() ? "." : folder;
  // A hidden sibling, its name cut so that it fits the 255-byte limit of a file name
  // whatever the target's length.
  constexpr size_t kKeptOfName = 200;
  const std::string tmp_name = folder + "." + name.substr(0, kKeptOfName) + ".tmp-XXXXXX";
  std::vector<char> tmp(tmp_name.c_str(), tmp_name.c_str() + tmp_name.size() + 1);
  int fd = ::mkstemp(tmp.data());  // created 0600
  if (fd < 0) return {errno, path};
  std::string tmp_path(tmp.data());
  auto fail = [&]() {
    Failure f{errno, path};
    ::close(fd);
    ::unlink(tmp_path.c_str());
    return f;
  };
  // Errors name the target, as a plain write's would; the sibling is an implementation detail.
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

void atomic_write_file(const std::string &path, std::string_view data, std::optional<mode_t> mode) {
  refuse_embedded_nul(path);
  Failure failure;
  {
    py::gil_scoped_release release;
    failure = write_via_sibling(path, data, mode ? *mode : plain_write_mode(path));
  }
  if (failure.error != 0) {
    errno = failure.error;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, failure.path.c_str());
    throw py::error_already_set();
  }
}

std::string fspath(py::handle path) {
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

}  // namespace solvarin::support
