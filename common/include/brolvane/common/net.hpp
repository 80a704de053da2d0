#pragma once
// Small facts about network addresses (without name resolution) and HTTP statuses.
#include <string>
#include <string_view>

namespace brolvane::common {

// True for 127.0.0.0/8, ::1 and "localhost"; brackets around an IPv6 address allowed.
bool is_loopback_host(std::string_view host) noexcept;

// The standard reason phrase of an HTTP status code, or "<unknown status code>".
std::string_view reason_phrase(long status) noexcept;
// The status as a number, a space and its reason phrase ("404 Not Found").
std::string status_text(long status);

}  // namespace brolvane::common
