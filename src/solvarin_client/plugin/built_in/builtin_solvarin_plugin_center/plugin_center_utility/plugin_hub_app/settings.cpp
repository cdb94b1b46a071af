// The personal token for the distribution centre (shown masked, checked by the centre
// before it is stored), this machine's platform, and the user's organisations.
#include "hub.hpp"

namespace solvarin::plugin_hub {

namespace {

py::object python_version_fallback() {
  py::object info = mod("sys").attr("version_info");
  return support::concat(info.attr("major"), ".", info.attr("minor"));
}

py::dict organization_row(py::handle org, py::handle id) {
  py::dict row;
  row["organization_id"] = py::int_(py::reinterpret_borrow<py::object>(id));
  py::object name = get(org, "organization_name");
  if (!support::truth(name)) name = get(org, "name");
  if (!support::truth(name)) name = support::concat("组织 ", id);
  row["organization_name"] = name;
  row["device_count"] = get(org, "device_count", py::int_(0));
  row["user_role"] = get(org, "user_role");
  return row;
}

}  // namespace

py::object get_config_route() {
  py::object pair = mod("get_token_config")();
  auto [base_url, token] = support::unpack_pair(pair);
  py::object os_type = manager().attr("_get_os_type")();
  if (!support::truth(os_type)) os_type = mod("platform").attr("system")();
  py::object python_version = manager().attr("_get_python_version")();
  if (!support::truth(python_version)) python_version = python_version_fallback();
  py::dict reply;
  reply["base_url"] = base_url;
  reply["configured"] = py::bool_(support::truth(token));
  reply["api_token_masked"] = mod("mask_api_token")(token.is_none() ? py::str("") : token);
  reply["os_type"] = os_type;
  reply["python_version"] = python_version;
  return reply;
}

py::object save_config_route(py::object body) {
  py::str token = strip(body.attr("api_token"));
  py::object user = guarded([&] { return mod("verify_deploy_token")(token); });
  mod("set_token_config")(token);
  // A centre that answers the check without content accepts the token without naming its
  // owner.
  py::object username = user.is_none() ? py::none() : get(user, "username");
  py::dict reply;
  reply["ok"] = true;
  reply["username"] = username;
  reply["api_token_masked"] = mod("mask_api_token")(token);
  return reply;
}

py::object list_organizations_route() {
  return guarded([&] {
    py::object data = mod("get_org_list")();
    if (!support::truth(data)) data = py::dict();
    py::object organizations = get_or(data, "organizations", py::list());
    py::list items;
    for (py::handle org : organizations) {
      py::object id = get(org, "organization_id");
      if (id.is_none()) continue;
      items.append(organization_row(org, id));
    }
    return py::object(py::dict("items"_a = items, "total"_a = py::len(items)));
  });
}

}  // namespace solvarin::plugin_hub
