/*
 * Turns relay and agent messages into short text. Each debug_form overload hands the message's
 * variant to a local visitor with one operator() per alternative, so an alternative without a
 * matching overload stops the build. Text fields pass through quoted, while lists and binary
 * payloads are reduced to a count, which keeps a large tile or codec header out of the text.
 */
#include "debug_form.hpp"

#include <fmt/format.h>

namespace vurn_net::detail {

namespace {
// Wraps s in double quotes and puts a backslash before each quote or backslash inside it, so the
// end of a field stays recognisable: a"b becomes "a\"b". Other characters, line breaks included,
// pass through unchanged, and an empty string gives "".
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}
}  // namespace

std::string debug_form(const vurn_proto::RelayMsg& m) {
  using R = vurn_proto::RelayMsg;
  struct V {
    std::string operator()(const R::Register& v) const { return "Register { room: " + quoted(v.room) + " }"; }
    std::string operator()(const R::Join& v) const { return "Join { room: " + quoted(v.room) + " }"; }
    std::string operator()(const R::Registered&) const { return "Registered"; }
    std::string operator()(const R::PeerConnected&) const { return "PeerConnected"; }
    std::string operator()(const R::JoinedOk&) const { return "JoinedOk"; }
    std::string operator()(const R::Error& v) const { return "Error(" + quoted(v.message) + ")"; }
  };
  return std::visit(V{}, m.value);
}

std::string debug_form(const vurn_proto::AgentMsg& m) {
  using A = vurn_proto::AgentMsg;
  struct V {
    std::string operator()(const A::HelloAck& v) const {
      // Doubled braces are how fmt writes a literal brace; single ones are placeholders filled in
      // argument order.
      return fmt::format("HelloAck {{ version: {}, agent: {}, caps: {} }}", v.version, quoted(v.agent), v.caps);
    }
    std::string operator()(const A::HelloReject& v) const { return "HelloReject { reason: " + quoted(v.reason) + " }"; }
    std::string operator()(const A::VideoConfig& v) const {
      // H264 is fixed text here; v supplies only the size.
      return fmt::format("VideoConfig {{ codec: H264, width: {}, height: {} }}", v.width, v.height);
    }
    std::string operator()(const A::Displays& v) const {
      return fmt::format("Displays {{ displays: [{} entries], active: {} }}", v.displays.size(), v.active);
    }
    std::string operator()(const A::Ping& v) const { return fmt::format("Ping {{ nonce: {} }}", v.nonce); }
    std::string operator()(const A::Error& v) const { return "Error { message: " + quoted(v.message) + " }"; }
    std::string operator()(const A::Clipboard& v) const { return "Clipboard { text: " + quoted(v.text) + " }"; }
    std::string operator()(const A::LoupeTile& v) const {
      // Prints the byte count instead of the image, so a 2048-byte tile reads "LoupeTile { jpeg:
      // [2048 bytes] }".
      return fmt::format("LoupeTile {{ jpeg: [{} bytes] }}", v.jpeg.size());
    }
    std::string operator()(const A::Kicked& v) const { return "Kicked { reason: " + quoted(v.reason) + " }"; }
    std::string operator()(const A::StreamConfig& v) const {
      return fmt::format("StreamConfig {{ display_id: {}, codec: H264, width: {}, height: {} }}", v.display_id, v.width,
                         v.height);
    }
    std::string operator()(const A::AudioConfig& v) const {
      // Only Opus is tested for, so a codec value other than Opus prints as AacLc.
      return fmt::format("AudioConfig {{ codec: {}, sample_rate: {}, channels: {}, asc: [{} bytes] }}",
                         v.codec == vurn_proto::AudioCodec::Opus ? "Opus" : "AacLc", v.sample_rate, v.channels,
                         v.asc.size());
    }
    std::string operator()(const A::QualityOptions& v) const {
      return fmt::format("QualityOptions {{ options: [{} entries] }}", v.options.size());
    }
    std::string operator()(const A::PendingApproval&) const { return "PendingApproval"; }
    std::string operator()(const A::Rejected& v) const {
      return fmt::format("Rejected {{ code: {}, reason: {} }}", v.code, quoted(v.reason));
    }
  };
  return std::visit(V{}, m.value);
}

}  // namespace vurn_net::detail
