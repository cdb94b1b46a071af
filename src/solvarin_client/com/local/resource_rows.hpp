// The registration of a stored object as a `resource` row, on the caller's connection and
// inside its transaction: the route that registers a resource and the merge of a run's
// pieces, which registers its result in the transaction that names its pieces, write it
// alike.
#pragma once

#include <solvarin/support.hpp>

namespace solvarin::local {

namespace py = pybind11;

// Inserts the row and answers its id.
inline py::object insert_resource(py::handle conn, py::handle organization_id,
                                  py::handle device_group_id, py::handle file_name,
                                  py::handle file_format, py::handle uri, py::handle now,
                                  py::handle file_type, py::handle source) {
  conn.attr("execute")(
      "INSERT INTO resource (organization_id, device_group_id, file_name, file_format, uri, "
      "create_time, create_uid, file_type, source) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?)",
      py::make_tuple(organization_id, device_group_id, file_name, file_format, uri, now,
                     file_type, source));
  return conn.attr("execute")("SELECT last_insert_rowid()").attr("fetchone")()[py::int_(0)];
}

}  // namespace solvarin::local
