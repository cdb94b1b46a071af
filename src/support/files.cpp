#include "solvarin/support/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  std::string dir = ".";
  if (auto slash = path.rfind('/'); slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
  std::vector<char> tmp(path.begin(), path.end());
  const char suffix[] = ".tmp-XXXXXX";
  tmp.insert(tmp.end(), suffix, suffix + sizeof suffix);  // with the terminating zero
  int fd = ::mkstemp(tmp.data());  // created 0600
  if (fd < 0) return {errno, path};
  std::string tmp_path(tmp.data());
  auto fail = [&](const std::string &where) {
    Failure f{errno, where};
    ::close(fd);
    ::unlink(tmp_path.c_str());
    return f;
  };
  if (!write_all(fd, data)) return fail(tmp_path);
  if (::fchmod(fd, mode) != 0) return fail(tmp_path);
  if (::fsync(fd) != 0) return fail(tmp_path);
  if (::close(fd) != 0) {
    Failure f{errno, tmp_path};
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

}  // namespace

void atomic_write_file(const std::string &path, std::string_view data,
                       std::optional<mode_t> mode) {
  Failure failure;
  {
    py::gil_scoped_release release;
    failure = write_via_sibling(path, data, mode.value_or(0666 & ~current_umask()));
  }
  if (failure.error != 0) {
    errno = failure.error;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, failure.path.c_str());
    throw py::error_already_set();
  }
}

std::string fspath(py::handle path) {
  return std::string(py::bytes(py::module_::import("os").attr("fsencode")(path)));
}

}  // namespace solvarin::support
