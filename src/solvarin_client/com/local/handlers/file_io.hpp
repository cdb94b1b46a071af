// The file work of the local handlers that keep payloads as plain files (the object store,
// the result-chunk cache): a whole file read into a new bytes object, and a payload written
// through a temporary sibling of its own that is renamed over the target, so that readers
// see no file, the old one or the whole new one. Both run without the GIL; a failure raises
// OSError with the errno and the path, as open() would.
#pragma once

#include <solvarin/support.hpp>
#include <solvarin/support/checked_size.hpp>

#include <cerrno>
#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#if defined(__linux__)
#include <linux/openat2.h>
#endif
#include <unistd.h>

namespace solvarin::handlers {

namespace py = pybind11;

[[noreturn]] inline void raise_os_error(int code, const std::string &path) {
  errno = code;
  py::object name = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
  throw py::error_already_set();
}

// What `stat` says of a path: 0 none, 1 a regular file, 2 anything else (links followed).
inline int path_kind(const std::string &path) {
  struct stat info {};
  int rc;
  {
    py::gil_scoped_release unlocked;
    rc = ::stat(path.c_str(), &info);
  }
  if (rc != 0) return 0;
  return S_ISREG(info.st_mode) ? 1 : 2;
}

// The whole content of the open file `fd` (closed here, whatever happens), of `size` bytes
// when last asked, read straight into a new bytes object; `path` names it in an OSError.
inline py::bytes read_open_file(int fd, off_t size, const std::string &path) {
  int failure = 0;
  Py_ssize_t capacity = static_cast<Py_ssize_t>(size);
  PyObject *bytes = PyBytes_FromStringAndSize(nullptr, capacity);
  if (!bytes) {
    ::close(fd);
    throw py::error_already_set();
  }
  Py_ssize_t filled = 0;
  while (true) {
    char *into = PyBytes_AS_STRING(bytes);
    char probe;
    ssize_t got = 0;
    {
      py::gil_scoped_release unlocked;
      while (filled < capacity) {
        got = ::read(fd, into + filled, static_cast<size_t>(capacity - filled));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        filled += got;
      }
      // The file may have grown since it was measured: look for more before settling.
      if (filled == capacity) {
        do {
          got = ::read(fd, &probe, 1);
        } while (got < 0 && errno == EINTR);
      }
      if (got < 0) failure = errno;
    }
    if (got <= 0) break;
    const std::optional<Py_ssize_t> grown = support::checked_add<Py_ssize_t>(capacity, capacity);
    if (!grown || *grown == PY_SSIZE_T_MAX) {
      ::close(fd);
      Py_DECREF(bytes);
      PyErr_NoMemory();
      throw py::error_already_set();
    }
    capacity = *grown + 1;
    if (_PyBytes_Resize(&bytes, capacity) != 0) {
      ::close(fd);
      throw py::error_already_set();
    }
    PyBytes_AS_STRING(bytes)[filled++] = probe;
  }
  ::close(fd);
  if (failure) {
    Py_DECREF(bytes);
    raise_os_error(failure, path);
  }
  if (filled != capacity && _PyBytes_Resize(&bytes, filled) != 0) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(bytes);
}

// The whole content of the file at `path`, read straight into a new bytes object. A caller
// that has just stat'ed the file may give its size, which saves asking again (a folder found
// there since fails at the read with the same EISDIR; a size changed since is read as it is).
inline py::bytes read_file_bytes(const std::string &path, std::optional<off_t> known_size = {}) {
  int fd;
  struct stat info {};
  int failure = 0;
  {
    py::gil_scoped_release unlocked;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      failure = errno;
    } else if (known_size) {
      info.st_size = *known_size;
    } else if (::fstat(fd, &info) != 0) {
      failure = errno;
    } else if (S_ISDIR(info.st_mode)) {
      failure = EISDIR;
    }
  }
  if (failure) {
    if (fd >= 0) ::close(fd);
    raise_os_error(failure, path);
  }
  return read_open_file(fd, info.st_size, path);
}

// Writes `data` as the whole content of a new temporary sibling of `target`, named with its
// owner (support::create_owned_temporary, which first clears the folder of the temporaries of
// writers that no longer run, the first time this process writes there), and returns its
// path. On a failure the file is removed and OSError raised.
inline std::string write_temporary_beside(const std::string &target, std::string_view data) {
  int failure = 0;
  std::string temporary;
  {
    py::gil_scoped_release unlocked;
    int fd = support::create_owned_temporary(target, temporary, 0666);
    if (fd < 0) {
      failure = errno;
    } else {
      size_t done = 0;
      while (done < data.size()) {
        ssize_t wrote = ::write(fd, data.data() + done, data.size() - done);
        if (wrote < 0) {
          if (errno == EINTR) continue;
          failure = errno;
          break;
        }
        done += static_cast<size_t>(wrote);
      }
      if (::close(fd) != 0 && !failure) failure = errno;
      if (failure) ::unlink(temporary.c_str());
    }
  }
  if (failure) raise_os_error(failure, temporary.empty() ? target : temporary);
  return temporary;
}

// Renames the complete file `temporary` over `target`; on a failure the temporary file is
// removed and OSError raised.
inline void replace_with(const std::string &target, const std::string &temporary) {
  int failure = 0;
  {
    py::gil_scoped_release unlocked;
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
      failure = errno;
      ::unlink(temporary.c_str());
    }
  }
  if (failure) raise_os_error(failure, target);
}

// Removes the file `path` if it is there (a failure ignored: it is gone, or not ours to take).
inline void remove_quietly(const std::string &path) {
  py::gil_scoped_release unlocked;
  ::unlink(path.c_str());
}

// Writes `data` to a new temporary sibling of `target` (write_temporary_beside), then renames
// it over `target`. On a failure the temporary file is removed and OSError raised.
inline void write_replacing(const std::string &target, std::string_view data) {
  replace_with(target, write_temporary_beside(target, data));
}

// Removes the temporaries of `stem` in `directory` that older versions of these writers left
// and no writer will finish: "<stem>.<pid>.<tid>.tmp" of a process that no longer runs, and
// the bare "<stem>.tmp". A temporary of a living process (this one included) is left to its
// writer. (Today's writers name theirs as the toolkit does, which clears them itself.)
inline void remove_abandoned_temporaries(const std::string &directory, const std::string &stem) {
  py::gil_scoped_release unlocked;
  DIR *folder = ::opendir(directory.c_str());
  if (!folder) return;
  const std::string prefix = stem + ".";
  const std::string bare = stem + ".tmp";
  while (const struct dirent *entry = ::readdir(folder)) {
    const std::string_view name(entry->d_name);
    bool abandoned = name == bare;
    if (!abandoned) {
      // "<stem>.<pid>.<tid>.tmp": the writer's process is gone when kill(pid, 0) says so.
      if (name.size() <= prefix.size() + 4 || name.substr(0, prefix.size()) != prefix ||
          name.substr(name.size() - 4) != ".tmp") {
        continue;
      }
      const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
      const size_t dot = middle.find('.');
      const std::string_view pid_text = middle.substr(0, dot);
      if (dot == std::string_view::npos || pid_text.empty() || pid_text.size() > 9 ||
          pid_text.find_first_not_of("0123456789") != std::string_view::npos) {
        continue;
      }
      const pid_t pid = static_cast<pid_t>(std::stol(std::string(pid_text)));
      abandoned = pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
    }
    if (abandoned) ::unlinkat(::dirfd(folder), entry->d_name, 0);
  }
  ::closedir(folder);
}

// The "_file_bytes" of a multipart upload as an immutable bytes object (a bytearray copied
// once), or a null object when it is absent or no byte string.
inline py::object uploaded_bytes(const py::dict &post_data) {
  py::object payload = post_data.attr("get")("_file_bytes");
  if (!PyBytes_Check(payload.ptr()) && !PyByteArray_Check(payload.ptr())) return py::object();
  if (!PyBytes_CheckExact(payload.ptr())) {
    payload = py::reinterpret_steal<py::object>(PyBytes_FromObject(payload.ptr()));
    if (!payload) throw py::error_already_set();
  }
  return payload;
}

inline std::string_view bytes_view(py::handle data) {
  return std::string_view(PyBytes_AS_STRING(data.ptr()),
                          static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())));
}

}  // namespace solvarin::handlers
