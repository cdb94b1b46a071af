// Listing of the cloud service's plugin market, page by page with optional filters.
//
// Two forms of one query: through the connected server (which holds the market credential
// for all its users), or straight to a cloud address with the caller's API token. Neither
// raises on a network, HTTP or reply failure: each comes back as
// {"status": "error", "msg": ...}. Requests go through the request layer's shared session.
#include <solvarin/support.hpp>

#include "service_call.hpp"

#include <string>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

// Builds a filtered page query, sends it as a GET and reduces the reply to one fixed result shape.
// Both public functions check their arguments into a `Query`, work out a base address and pass
// through `fetch`, which chooses between the success reader and the HTTP failure text. Wrongly
// typed arguments raise, because they are checked before `fetch` and its catch blocks are reached.
// The `Query` travels on to the reply reader, where it fills in paging values the service left
// out.
constexpr const char *kModule = "solvarin_client.com.addon_market";
constexpr int kTimeoutSeconds = 15;

// Reads the module's attribute at each call, so a replaced function is picked up without
// reloading.
py::object self_attr(const char *name) {
  return support::module_attr(kModule, name);
}

// `msg` may be any Python object, since a service's "message" is passed on unconverted.
py::dict failure(py::object msg) {
  py::dict out;
  out["status"] = "error";
  out["msg"] = msg;
  return out;
}

// Arguments that passed `checked_query`. None in a filter means that it is not applied; `page` and
// `per_page` hold integers.
struct Query {
  py::object page, per_page, status, category_id, tag_id, keyword, sort;
};

// Checks in parameter order, so the first bad argument is the one reported. The text filters must
// be str or None.
Query checked_query(py::object page, py::object per_page, py::object status, py::object category_id,
                    py::object tag_id, py::object keyword, py::object sort) {
  Query q;
  q.page = support::real_as_int(page, "page");
  q.per_page = support::real_as_int(per_page, "per_page");
  support::require_exact_or_none(status, &PyUnicode_Type, "status");
  q.status = status;
  q.category_id = support::real_as_int_or_none(category_id, "category_id");
  q.tag_id = support::real_as_int_or_none(tag_id, "tag_id");
  support::require_exact_or_none(keyword, &PyUnicode_Type, "keyword");
  q.keyword = keyword;
  support::require_exact_or_none(sort, &PyUnicode_Type, "sort");
  q.sort = sort;
  return q;
}

// Joins the parameters in a fixed order. Page 1, 10 per page and keyword "a b&c" give
// "page=1&per_page=10&keyword=a%20b%26c".
py::str query_text(const Query &q) {
  py::object quote = support::module_attr("urllib.parse", "quote");
  py::list items;
  // With `safe` empty, "/" is escaped too, so a value cannot end its parameter or start another
  // one.
  auto add = [&](const char *name, py::handle value) {
    items.append(py::str(name) + py::str("=") + py::str(quote(py::str(value), "safe"_a = "")));
  };
  add("page", q.page);
  add("per_page", q.per_page);
  // Empty text counts as no filter, while the numeric filters below are left out for None alone: a
  // `category_id` of 0 is still sent.
  if (!q.status.is_none() && py::len(q.status) > 0) add("status", q.status);
  if (!q.category_id.is_none()) add("category_id", q.category_id);
  if (!q.tag_id.is_none()) add("tag_id", q.tag_id);
  if (!q.keyword.is_none() && py::len(q.keyword) > 0) add("keyword", q.keyword);
  if (!q.sort.is_none() && py::len(q.sort) > 0) add("sort", q.sort);
  return py::str("&").attr("join")(items);
}

// Gives the exception's own text, without its type or traceback.
py::str error_text(const py::error_already_set &caught) {
  return py::str(support::exception_value(caught));
}

// The failure text of a non-200 reply: "message", then "msg" of a JSON object body, then
// the body text, then "HTTP <code>".
py::object http_failure_text(py::handle response) {
  py::object text = response.attr("text");
  try {
    py::object body = support::module_attr("json", "loads")(text);
    if (py::isinstance<py::dict>(body)) {
      // An empty or null "message" falls through: {"message": "", "msg": "denied"} yields
      // "denied".
      py::object message = body.attr("get")("message");
      if (support::truth(message)) return message;
      py::object msg = body.attr("get")("msg");
      if (support::truth(msg)) return msg;
    }
  } catch (py::error_already_set &caught) {
    // A body that is not JSON is normal for an error page; the parse error is dropped and the
    // plain text below is used.
    if (!support::matches(caught, PyExc_Exception)) throw;
  }
  if (support::truth(text)) return text;
  // Reached with an empty body: status 502 then gives "HTTP 502".
  return py::str("HTTP {}").format(response.attr("status_code"));
}

// Success needs a "code" equal to 0; a missing code counts as failure. A reply that is not an
// object raises at `get`, and `fetch` turns that into a failure result.
py::dict read_success(py::handle response, const Query &q) {
  py::object reply = response.attr("json")();
  py::object code = reply.attr("get")("code");
  if (code.is_none() || !code.equal(py::int_(0))) {
    // The test is for the key's presence, so a null or empty "message" is returned as it stands
    // instead of the default text.
    if (reply.attr("__contains__")("message").cast<bool>()) return failure(reply["message"]);
    return failure(py::str("获取失败"));
  }
  // Missing, null or empty data reads as an empty page. For {"code": 0, "data": null} the result
  // has no items, total 0 and the page numbers that were asked for. Non-empty data of another
  // type, such as a list with entries, raises and comes back through `fetch` as a failure.
  py::object data = reply.attr("get")("data");
  if (!support::truth(data)) data = py::dict();
  if (!py::isinstance<py::dict>(data)) {
    support::raise(
        PyExc_TypeError,
        py::str("data must be an object, not {}").format(py::type::of(data).attr("__name__")));
  }
  py::dict page;
  // The defaults apply to missing keys only; a key present with null keeps its null.
  page["items"] = data.attr("get")("items", py::list());
  page["total"] = data.attr("get")("total", 0);
  page["page"] = data.attr("get")("page", q.page);
  page["per_page"] = data.attr("get")("per_page", q.per_page);
  py::dict out;
  out["status"] = "ok";
  out["data"] = page;
  return out;
}

// Sending and reading have separate try blocks because the status check between them decides how
// the body is read.
py::dict fetch(py::str url, py::object headers, const Query &q) {
  py::object response;
  try {
    py::object session = support::module_attr("solvarin_client.com.request", "get_http_session")();
    py::kwargs extra;
    // The key is left out entirely when the caller has no headers to add.
    if (!headers.is_none()) extra["headers"] = headers;
    extra["timeout"] = kTimeoutSeconds;
    response = session.attr("get")(url, **extra);
  } catch (py::error_already_set &caught) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they still stop the
    // program instead of becoming a result.
    if (!support::matches(caught, PyExc_Exception)) throw;
    return failure(error_text(caught));
  }
  // Exactly 200 is accepted; a 201 or 204 takes the failure path as well.
  if (py::object(response.attr("status_code")).not_equal(py::int_(200))) {
    return failure(http_failure_text(response));
  }
  try {
    return read_success(response, q);
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
    return failure(error_text(caught));
  }
}

// Arguments are checked before the mode, so a wrong type raises even in local mode. No headers are
// passed, as this form has no token of its own.
py::dict fetch_cloud_plugins(py::object page, py::object per_page, py::object status,
                             py::object category_id, py::object tag_id, py::object keyword,
                             py::object sort) {
  Query q = checked_query(page, per_page, status, category_id, tag_id, keyword, sort);
  py::object mode = self_attr("get_connection_type")();
  if (py::isinstance<py::str>(mode) && mode.cast<std::string>() == "local") {
    return failure(py::str("请连接服务器后使用插件市场"));
  }
  py::object addr = self_attr("get_server_addr")();
  // Both None and empty text mean that no server is configured; this ends the call before a URL is
  // built.
  if (addr.is_none() || (py::isinstance<py::str>(addr) && py::len(addr) == 0)) {
    return failure(py::str("未配置服务器地址"));
  }
  // Trailing slashes go because the appended path begins with one.
  py::str base = py::str(addr).attr("rstrip")("/");
  return fetch(base + py::str("/api/plugins/market?") + query_text(q), py::none(), q);
}

// A wrong type for the address or token raises, whereas one that is blank after trimming returns a
// failure result. The connection mode is not consulted.
py::dict fetch_cloud_plugins_by_token(py::object cloud_url, py::object api_token, py::object page,
                                      py::object per_page, py::object status,
                                      py::object category_id, py::object tag_id, py::object keyword,
                                      py::object sort) {
  support::require_exact(cloud_url, &PyUnicode_Type, "cloud_url");
  support::require_exact(api_token, &PyUnicode_Type, "api_token");
  Query q = checked_query(page, per_page, status, category_id, tag_id, keyword, sort);
  // Whitespace is trimmed first, as a slash followed by a space would otherwise survive `rstrip`.
  // An address of slashes alone ends up empty and is refused.
  py::str base = cloud_url.attr("strip")().attr("rstrip")("/");
  if (py::len(base) == 0) return failure(py::str("未配置 cloud_url"));
  py::str token = api_token.attr("strip")();
  // The masking below relies on this check too: empty text is found in every string, and replacing
  // it would put "***" between all characters.
  if (py::len(token) == 0) return failure(py::str("未配置 api_token"));
  py::dict headers;
  headers["Authorization"] = py::str("Bearer ") + token;
  py::dict result = fetch(base + py::str("/api/plugins?") + query_text(q), headers, q);
  // A market that echoes the request must not hand the caller's token back in a message.
  py::object msg = result.attr("get")("msg");
  // A successful result has no "msg", so `get` gives None and the type test skips it. The search
  // uses the trimmed token, the same text that was sent.
  if (py::isinstance<py::str>(msg) && msg.attr("__contains__")(token).cast<bool>()) {
    result["msg"] = msg.attr("replace")(token, "***");
  }
  return result;
}

}  // namespace

// Binds the two lookups that `self_attr` reads later; the session getter is not copied here, as
// `fetch` takes it from its own module.
SOLVARIN_MODULE(addon_market, m) {
  m.attr("get_connection_type") =
      support::module_attr("solvarin_client.com.connection_mode", "get_connection_type");
  m.attr("get_server_addr") =
      support::module_attr("solvarin_client.utils.local", "get_server_addr");
  // Loading the request layer now lets an import failure surface with this module, not inside
  // `fetch`, where it would be reported as a failed query.
  py::module_::import("solvarin_client.com.request");

  support::def(m, "fetch_cloud_plugins", &fetch_cloud_plugins,
               "One page of the cloud plugin market, asked through the connected server "
               "(server mode only). Returns {\"status\": \"ok\", \"data\": {...}} or "
               "{\"status\": \"error\", \"msg\": ...}.",
               py::arg("page") = 1, py::arg("per_page") = 10, py::arg("status") = py::none(),
               py::arg("category_id") = py::none(), py::arg("tag_id") = py::none(),
               py::arg("keyword") = py::none(), py::arg("sort") = py::none());
  support::def(m, "fetch_cloud_plugins_by_token", &fetch_cloud_plugins_by_token,
               "One page of the plugin market of the cloud service at `cloud_url`, asked with "
               "the bearer `api_token`. Same result as fetch_cloud_plugins.",
               py::arg("cloud_url"), py::arg("api_token"), py::arg("page") = 1,
               py::arg("per_page") = 10, py::arg("status") = py::none(),
               py::arg("category_id") = py::none(), py::arg("tag_id") = py::none(),
               py::arg("keyword") = py::none(), py::arg("sort") = py::none());
}
