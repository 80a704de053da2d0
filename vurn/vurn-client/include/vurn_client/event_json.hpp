#pragma once
// The session events that both C interfaces write as key-sorted JSON objects: every key
// in ascending byte order ("type" last), nested objects too, no white space. The other
// events each interface writes from templates of its own.
#include <optional>
#include <string>

#include "vurn_client/session.hpp"

namespace vurn_client::event_json {

std::string displays(const SessionEvent::Displays& e);
std::string clipboard(const SessionEvent::Clipboard& e);
std::string kicked(const SessionEvent::Kicked& e);
std::string error(const SessionEvent::Error& e);
std::string quality_options(const SessionEvent::QualityOptions& e);
// The text of a displays, clipboard, kicked, error or quality-options event; none for the
// others.
std::optional<std::string> key_sorted(const SessionEvent& event);

// "<key>":<v>
void append_number(std::string& out, std::string_view key, uint64_t v);

}  // namespace vurn_client::event_json
