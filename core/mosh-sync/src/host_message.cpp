/*
 * Parses a server's difference in nested walks: the outer one finds the entries, decode_entry
 * finds the event in an entry, and an inner walk reads that event's fields. Events come out in
 * wire order. decode_views does the parsing and leaves output bytes where they are, while decode
 * builds on it and copies them. One bad entry fails the whole message.
 */
#include "mosh_sync/host_message.hpp"

#include <optional>

namespace mosh_sync::host_message {

namespace {
constexpr uint64_t kEntry = 1;
constexpr uint64_t kHostBytes = 2;
constexpr uint64_t kHostBytesData = 4;
constexpr uint64_t kResize = 3;
constexpr uint64_t kResizeWidth = 5;
constexpr uint64_t kResizeHeight = 6;
constexpr uint64_t kEchoAck = 7;
constexpr uint64_t kEchoAckNum = 8;

std::optional<HostEventView> decode_entry(std::span<const uint8_t> entry) {
  // Stays empty if the entry holds no known event. The caller then sees the same nullopt as for a
  // malformed entry and refuses the message.
  std::optional<HostEventView> event;
  uint64_t kind = 0;  // the one event field seen so far
  bool ok = wire::walk(entry, [&](const wire::Field& f) {
    // Unknown fields, or known numbers with another wire type, are skipped without failing the
    // entry.
    if (f.wire_type != wire::kLengthDelimited ||
        (f.number != kHostBytes && f.number != kResize && f.number != kEchoAck))
      return true;
    // Fields 2 and 7 together fail the entry, but field 2 twice is accepted and the later one
    // replaces the earlier.
    if (kind != 0 && kind != f.number) return false;  // two kinds in one entry
    kind = f.number;
    if (f.number == kHostBytes) {
      // Remains an empty span when field 4 is absent, so the event then carries no output.
      std::span<const uint8_t> data;
      if (!wire::walk(f.bytes, [&](const wire::Field& g) {
            if (g.number == kHostBytesData && g.wire_type == wire::kLengthDelimited) data = g.bytes;
            return true;
          }))
        return false;
      event = HostBytesView{data};
    } else if (f.number == kResize) {
      // A width or height missing from the message stays 0.
      Resize r;
      if (!wire::walk(f.bytes, [&](const wire::Field& g) {
            if (g.wire_type == wire::kVarint && g.number == kResizeWidth) r.width = static_cast<uint32_t>(g.varint);
            if (g.wire_type == wire::kVarint && g.number == kResizeHeight) r.height = static_cast<uint32_t>(g.varint);
            return true;
          }))
        return false;
      event = r;
    } else {
      EchoAck a;
      if (!wire::walk(f.bytes, [&](const wire::Field& g) {
            if (g.wire_type == wire::kVarint && g.number == kEchoAckNum) a.num = g.varint;
            return true;
          }))
        return false;
      event = a;
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return event;
}

}  // namespace

std::expected<std::vector<HostEventView>, wire::DecodeError> HostMessage::decode_views(std::span<const uint8_t> bytes) {
  std::vector<HostEventView> events;
  const bool ok = wire::walk(bytes, [&](const wire::Field& f) {
    // Returning true passes over other top-level fields and lets the walk go on.
    if (f.number != kEntry || f.wire_type != wire::kLengthDelimited) return true;
    auto ev = decode_entry(f.bytes);
    if (!ev) return false;
    events.push_back(*ev);
    return true;
  });
  if (!ok) return std::unexpected(wire::DecodeError{});
  return events;
}

std::expected<std::vector<HostEvent>, wire::DecodeError> HostMessage::decode(std::span<const uint8_t> bytes) {
  // The copies made below let the events outlive the input bytes, which the views would not.
  auto views = decode_views(bytes);
  if (!views) return std::unexpected(views.error());
  std::vector<HostEvent> events;
  events.reserve(views->size());
  for (const auto& v : *views) {
    if (const auto* hb = std::get_if<HostBytesView>(&v))
      events.emplace_back(HostBytes{{hb->bytes.begin(), hb->bytes.end()}});
    else if (const auto* r = std::get_if<Resize>(&v))
      events.emplace_back(*r);
    else
      events.emplace_back(std::get<EchoAck>(v));
  }
  return events;
}

}  // namespace mosh_sync::host_message
