// Every reader of cloud replies takes any bytes without harm, and an edit of the desktop
// list writes back a document that reads again with every element kept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloud/CloudAPI.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  // The status is not drawn from the input, so each body is tried under all five.
  for (long status : {200L, 201L, 404L, 409L, 500L}) {
    const CloudAPI::Reply reply{body, status};
    (void)CloudAPI::errorMessage(body);
    (void)CloudAPI::readLogin(reply, "typed");
    (void)CloudAPI::readMe(reply);
    (void)CloudAPI::readTurnKey(reply);
    (void)CloudAPI::readVurnLink(reply, " name ");
    (void)CloudAPI::readShares(reply);
    (void)CloudAPI::readBookings(reply);
    (void)CloudAPI::readAvailability(reply);
    (void)CloudAPI::readBooking(reply);
    (void)CloudAPI::readRevokedIDs(reply);
    // The result has two layers: a read that succeeded can still hold no config, so both are
    // tested before data is reached.
    if (auto config = CloudAPI::readConfig(reply); config && *config) (void)CloudAPI::readHostList((*config)->data);
  }
  (void)CloudAPI::readHostList(body);

  auto elements = CloudAPI::documentElements(body);
  if (!elements) return 0;
  const size_t before = elements->size();
  CloudAPI::HostPublication host;
  host.id = "6931c923-00dd-5c4e-bfd6-d014ceea8c41";
  host.name = "n";
  host.endpoint = "e";
  host.pairing = "p";
  const auto entry = CloudAPI::hostEntry(host);
  bool replaced = false;
  // Only the first match is replaced; a later element with the same id stays as it is.
  for (auto& e : *elements)
    if (CloudAPI::entryID(e) == "6931C923-00DD-5C4E-BFD6-D014CEEA8C41") {
      e = entry;
      replaced = true;
      break;
    }
  if (!replaced) elements->push_back(entry);
  const std::string written = nlohmann::json(*elements).dump();
  auto again = CloudAPI::documentElements(written);
  // Three elements with a match must read back as three, without one as four.
  if (!again || again->size() != before + (replaced ? 0 : 1)) std::abort();
  size_t listed = 0;
  // An element that parse refuses still counts in the document size above but not here, so the
  // host list must be exactly as long as the number of elements that parse.
  for (const auto& e : *again) listed += CloudAPI::VurnHostEntry::parse(e).has_value();
  if (CloudAPI::readHostList(written).size() != listed) std::abort();
  return 0;
}
