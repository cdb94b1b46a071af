// Listing of the server's tunnel links (jump-host links to the cloud service).
//
// Every logged-in user may list them; the server must already be bound to the cloud service
// and holds at most one link. Links are created and deleted only in the cloud service's web
// interface, so this module has no such operations.
#include <solvarin/support.hpp>

#include "service_call.hpp"

#include <string>

namespace py = pybind11;
namespace support = solvarin::support;
using solvarin::com::raise_value;

namespace {

constexpr const char *kModule = "solvarin_client.com.tunnel";

py::object list_tunnel_links(py::object page, py::object page_size, py::object is_active) {
  py::object page_number = support::real_as_int(page, "page");
  py::object size = support::real_as_int(page_size, "page_size");
  support::require_exact_or_none(is_active, &PyBool_Type, "is_active");

  py::dict inner;
  inner["page"] = page_number;
  inner["page_size"] = size;
  if (!is_active.is_none()) inner["is_active"] = is_active;
  py::dict body;
  body["body"] = inner;

  py::object reply = support::module_attr(kModule, "request")("/tunnel/list_links", body);
  py::object status = reply.attr("get")("status");
  if (py::isinstance<py::str>(status) && status.cast<std::string>() == "ok") {
    py::object data = reply.attr("get")("data", py::dict());
    if (data.is_none() || py::isinstance<py::dict>(data)) return data;
    support::raise(PyExc_TypeError, py::str("Expected a dict as the listing, got {}")
                                        .format(py::type::of(data).attr("__name__")));
  }
  raise_value(PyExc_RuntimeError, reply.attr("get")("msg", "unknown error"));
}

}  // namespace

SOLVARIN_MODULE(tunnel, m) {
  support::import_names(m, "solvarin_client.com.request", {"request"});
  support::def(m, "list_tunnel_links", &list_tunnel_links,
               "One page of the server's tunnel links; `is_active` (True/False) filters by "
               "state, None lists all.",
               py::arg("page") = 1, py::arg("page_size") = 10, py::arg("is_active") = py::none());
}
