// Texts a server chooses, through the whole path to the application: listed file names
// and sizes (sorted, written as the listing JSON, read back by the SFTP binding), and
// keyboard-interactive names, instructions and prompts (the auth-step JSON, read back by
// the authentication binding). What comes back must be what went in, made valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "brolvane_bootstrap/sftp_client.hpp"
#include "brolvane_bootstrap/ssh_auth_session.hpp"
#include "ssh_bootstrap/reply.hpp"
#include "ssh_ffi_args.hpp"

namespace {

// Pieces of the input: a length byte, then that many bytes.
class Pieces {
 public:
  Pieces(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool done() const { return i_ >= n_; }
  uint8_t byte() { return i_ < n_ ? d_[i_++] : 0; }
  std::string text() {
    size_t len = std::min<size_t>(byte(), n_ - i_);
    std::string s(reinterpret_cast<const char*>(d_ + i_), len);
    i_ += len;
    return s;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t i_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Pieces in(data, size);
  if (in.byte() & 1) {
    std::vector<ssh_bootstrap::sftp::DirEntry> entries;
    while (!in.done() && entries.size() < 64) {
      ssh_bootstrap::sftp::DirEntry e;
      e.name = ssh_bootstrap::utf8_lossy(in.text());
      uint8_t flags = in.byte();
      e.is_dir = flags & 1;
      e.size = (flags & 2) ? UINT64_MAX - in.byte() : in.byte();
      entries.push_back(std::move(e));
    }
    ssh_bootstrap::sftp::sort_listing(entries);
    const std::string json = brolvane_ffi::ssh::listing_json(entries);
    auto items = brolvane_bootstrap::parse_listing(json.c_str());
    if (!items || items->size() != entries.size()) std::abort();
    for (size_t i = 0; i < entries.size(); ++i)
      if ((*items)[i].name() != entries[i].name || (*items)[i].isDirectory() != entries[i].is_dir) std::abort();
  } else {
    ssh_bootstrap::shell::AuthState::Info info;
    info.name = ssh_bootstrap::utf8_lossy(in.text());
    info.instructions = ssh_bootstrap::utf8_lossy(in.text());
    while (!in.done() && info.prompts.size() < 16) {
      std::string p = ssh_bootstrap::utf8_lossy(in.text());
      info.prompts.push_back({std::move(p), (in.byte() & 1) != 0});
    }
    const std::string json = brolvane_ffi::ssh::auth_state_json({info});
    auto state = brolvane_bootstrap::parse_auth_state(json.c_str());
    const auto* back = state ? std::get_if<brolvane_bootstrap::ssh_auth_state::info>(&*state) : nullptr;
    if (back == nullptr || back->name != info.name || back->instructions != info.instructions ||
        back->prompts.size() != info.prompts.size())
      std::abort();
    for (size_t i = 0; i < info.prompts.size(); ++i)
      if (back->prompts[i].prompt != info.prompts[i].prompt || back->prompts[i].echo != info.prompts[i].echo)
        std::abort();
  }
  return 0;
}
