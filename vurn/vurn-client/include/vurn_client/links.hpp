#pragma once
// Recognisers of the two cloud-issued link kinds: "tessikshare://" + share code (16 to
// 64 ASCII letters and digits) and "tessiklink://" + link code (6 to 32). Surrounding
// white space, a query or fragment, and slashes around the code are ignored. Pure.
#include <optional>
#include <string>
#include <string_view>

namespace vurn_client::webrtc_session {

std::optional<std::string> extract_vurn_share_code(std::string_view text);
std::optional<std::string> extract_vurn_link_code(std::string_view text);

}  // namespace vurn_client::webrtc_session
