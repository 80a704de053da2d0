// Readers of the JSON texts the SSH functions return: directory listings and the states
// of step-wise authentication.
#include <nlohmann/json.hpp>

#include "brolvane_bootstrap/sftp_client.hpp"
#include "brolvane_bootstrap/ssh_auth_session.hpp"

namespace brolvane_bootstrap {

// Strict about shape, lenient about fields: a text that is not an array, or one entry that is not
// an object, rejects the whole listing, while a missing or wrongly typed field leaves that item's
// default in place.
std::expected<std::vector<SftpItem>, SshBootstrapError> parse_listing(const char* json) {
  const auto invalid = std::unexpected(SshBootstrapError(ssh_bootstrap_error::unknown{0, "invalid directory listing"}));
  // The false turns parse exceptions off, so bad input yields a discarded value. Null is read as
  // an empty text, which is not valid JSON and ends up as the same error.
  nlohmann::json j = nlohmann::json::parse(json ? json : "", nullptr, false);
  if (j.is_discarded() || !j.is_array()) return invalid;
  std::vector<SftpItem> items;
  for (const auto& e : j) {
    if (!e.is_object()) return invalid;
    SftpItem item;
    if (auto n = e.find("name"); n != e.end() && n->is_string()) item.name_ = n->get<std::string>();
    if (auto d = e.find("is_dir"); d != e.end() && d->is_boolean()) item.isDirectory_ = d->get<bool>();
    if (auto s = e.find("size"); s != e.end() && s->is_number()) {
      // Unsigned is tested first because the library also counts unsigned values as integers. A
      // fractional size is truncated: 12.7 gives 12.
      if (s->is_number_unsigned())
        item.size_ = static_cast<int64_t>(s->get<uint64_t>());
      else if (s->is_number_integer())
        item.size_ = s->get<int64_t>();
      else
        item.size_ = static_cast<int64_t>(s->get<double>());
    }
    items.push_back(std::move(item));
  }
  return items;
}

// Gives nullopt for null, for text that is not a JSON object, and for a state that is missing or
// not one of the three known words. Optional details never cause a refusal; they fall back to
// defaults.
std::optional<SshAuthState> parse_auth_state(const char* json) {
  if (json == nullptr) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto state = j.find("state");
  if (state == j.end() || !state->is_string()) return std::nullopt;
  auto text_of = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // A reference into j, so j must stay alive and unmodified while s is compared.
  const auto& s = state->get_ref<const std::string&>();
  if (s == "success") return ssh_auth_state::success{};
  if (s == "failure") {
    ssh_auth_state::failure f;
    if (auto r = j.find("remaining"); r != j.end() && r->is_array()) {
      // All or nothing: ["password", 3] yields an empty list, not a list with password alone, so a
      // caller never acts on half of the methods.
      bool all_text = true;
      for (const auto& m : *r) all_text = all_text && m.is_string();
      if (all_text)
        for (const auto& m : *r) f.remainingMethods.push_back(m.get<std::string>());
    }
    if (auto p = j.find("partial"); p != j.end() && p->is_boolean()) f.partialSuccess = p->get<bool>();
    return f;
  }
  if (s == "info") {
    ssh_auth_state::info i;
    i.name = text_of("name");
    i.instructions = text_of("instructions");
    if (auto ps = j.find("prompts"); ps != j.end() && ps->is_array()) {
      // The same rule for prompts: one entry that is not an object drops them all, but the info
      // state is still returned with its name and instructions. Prompts keep their order from the
      // text.
      bool all_objects = true;
      for (const auto& p : *ps) all_objects = all_objects && p.is_object();
      if (all_objects) {
        for (const auto& p : *ps) {
          SshKiPrompt prompt;
          if (auto t = p.find("prompt"); t != p.end() && t->is_string()) prompt.prompt = t->get<std::string>();
          // Without "echo" the answer is hidden: showing a password is the worse mistake.
          if (auto e = p.find("echo"); e != p.end() && e->is_boolean()) prompt.echo = e->get<bool>();
          i.prompts.push_back(std::move(prompt));
        }
      }
    }
    return i;
  }
  return std::nullopt;
}

}  // namespace brolvane_bootstrap
