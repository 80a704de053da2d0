// The JSON texts the SSH functions hand to the application: directory listings and
// the states of step-wise authentication.
#include <nlohmann/json.hpp>

#include "ssh_ffi_args.hpp"

namespace brolvane_ffi::ssh {

using ssh_bootstrap::shell::AuthState;

std::string listing_json(const std::vector<ssh_bootstrap::sftp::DirEntry>& entries) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& e : entries) a.push_back({{"is_dir", e.is_dir}, {"name", e.name}, {"size", e.size}});
  return a.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string auth_state_json(const AuthState& state) {
  // nlohmann's objects keep their members in byte order of the names.
  nlohmann::json j = nlohmann::json::object();
  if (std::holds_alternative<AuthState::Success>(state.value)) {
    j["state"] = "success";
  } else if (const auto* f = std::get_if<AuthState::Failure>(&state.value)) {
    j["partial"] = f->partial;
    j["remaining"] = f->remaining;
    j["state"] = "failure";
  } else {
    const auto& i = std::get<AuthState::Info>(state.value);
    j["instructions"] = i.instructions;
    j["name"] = i.name;
    nlohmann::json prompts = nlohmann::json::array();
    for (const auto& p : i.prompts) prompts.push_back({{"echo", p.echo}, {"prompt", p.prompt}});
    j["prompts"] = std::move(prompts);
    j["state"] = "info";
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace brolvane_ffi::ssh
