// The studio process's readiness event, set by its web application once start-up is done.
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;

SOLVARIN_MODULE(ready_signal, m) {
  m.doc() = "本进程 FastAPI lifespan startup 完成时置位；bind 失败则不会执行 startup。";
  m.attr("asgi_ready_event") = support::module_attr("threading", "Event")();
}
