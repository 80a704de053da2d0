// CloudAPI: the request primitive, reply judging, errors and the share-link text helpers.
#include "cloud/CloudAPI.hpp"

#include <QString>
#include <QUrl>
#include <fmt/format.h>

#include "brolvane/common/log.hpp"
#include "cloud/CloudJSON.hpp"
#include "ui/Localization.hpp"

namespace http = brolvane::common::http;

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isBlankOrLineBreak(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trimBlanksAndLineBreaks(std::string_view s) {
  while (!s.empty() && isBlankOrLineBreak(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlankOrLineBreak(s.back())) s.remove_suffix(1);
  return s;
}

bool isAsciiAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Letters and digits alone also mean that a code can go into a link without encoding.
bool isValidCode(std::string_view code) {
  if (code.size() < 16 || code.size() > 64) return false;
  for (char c : code)
    if (!isAsciiAlnum(c)) return false;
  return true;
}

// Works byte by byte, so a UTF-8 character becomes several escapes: a space gives %20 and "é" (C3
// A9) gives %C3%A9. The unsigned copy keeps the shift from yielding a negative index into kHex for
// bytes above 7F.
std::string percentEncodeUnreserved(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (isAsciiAlnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// The deepest nesting of arrays and objects, stopping once it passes `limit`; the
// byte offset where it did.
std::optional<size_t> tooDeepAt(std::string_view body, int limit) {
  // Scans the raw text before any parsing. Brackets inside strings do not count, and an escaped
  // quote does not end a string: {"a":"[["} reaches depth 1.
  int depth = 0;
  bool inString = false, escaped = false;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') {
      // With a limit of 256, the 257th bracket open at once gives its offset.
      if (++depth > limit) return i;
    } else if (c == ']' || c == '}') {
      // Stray closing brackets can take this below zero; such text is malformed and fails later in
      // Json::parse.
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

// ---- errors ----

std::string CloudError::description() const {
  // The branch is chosen at compile time because the transport error is worded through kind and
  // display(), while the other two types carry a ready description.
  return std::visit(
      [](const auto& e) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, http::Error>) {
          if (e.kind == http::Error::Kind::Connect || e.kind == http::Error::Kind::Resolve)
            return unreachableText().toStdString();
          return e.display();
        } else {
          return e.description;
        }
      },
      error);
}

QString CloudError::unreachableText() { return L("无法连接到云服务：请检查网络连接，或稍后重试。"); }

bool CloudError::neverSent() const {
  const auto* t = std::get_if<http::Error>(&error);
  return t && t->never_sent();
}

// ---- request primitive ----

bool CloudAPI::acceptableAddress(std::string_view url) {
  // The view need not end in a zero byte, so its length is passed along. Strict mode rejects
  // malformed text instead of repairing it.
  const QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())), QUrl::StrictMode);
  if (!parsed.isValid() || parsed.isRelative() || parsed.host().isEmpty()) return false;
  const QString scheme = parsed.scheme().toLower();
  if (scheme == u"https") return true;
  return scheme == u"http" && http::is_loopback_host(parsed.host().toStdString());
}

CloudResult<CloudAPI::Reply> CloudAPI::send(std::string_view method, std::string_view path,
                                            const std::optional<std::string>& body) const {
  std::string url(trimBlanks(base));
  url.append(path);
  if (!acceptableAddress(url)) return std::unexpected(CloudError{CloudError::API{std::string(kBadBaseURL)}});

  http::Request request;
  request.method = std::string(method);
  request.url = std::move(url);
  request.timeout = std::chrono::seconds(15);
  request.max_body = kMaxReplyBytes;
  // An empty token counts as none, so no bearer is set.
  if (token && !token->empty()) request.bearer = *token;
  if (body) {
    request.body = *body;
    request.headers.emplace_back("Content-Type", "application/json");
  } else {
    // A blank value keeps libcurl from adding a form type of its own to a bodiless POST.
    request.headers.emplace_back("Content-Type", "");
  }
  // Only the method and the path are logged: a query may hold a code.
  std::string_view logged = path.substr(0, path.find('?'));
  brolvane::common::log::debug("cloud", "{} {}", method, logged);
  auto response = http::perform(request, cancel);
  if (!response) return std::unexpected(CloudError{response.error()});
  return Reply{std::move(response->body), response->status};
}

// A body that does not parse, an array, or an "error" member that is not a string all give none,
// which lets statusError() fall back to the status number.
std::optional<std::string> CloudAPI::errorMessage(std::string_view body) {
  auto parsed = parseBody(body);
  if (!parsed) return std::nullopt;
  return cloud_json::text(*parsed, "error");
}

// For example, status 409 with {"error":"taken"} reads "taken", while status 502 with an HTML page
// reads "HTTP 502".
CloudError CloudAPI::statusError(const Reply& reply) {
  if (auto message = errorMessage(reply.body)) return CloudError{CloudError::API{std::move(*message)}};
  return CloudError{CloudError::API{fmt::format("HTTP {}", reply.status)}};
}

CloudResult<void> CloudAPI::expectOK(const Reply& reply) {
  if (reply.status >= 200 && reply.status <= 299) return {};
  return std::unexpected(statusError(reply));
}

CloudResult<CloudAPI::Json> CloudAPI::parseBody(std::string_view body) {
  // The depth check comes before the parser, so a body nested too deeply is refused before a
  // document is built from it.
  if (auto at = tooDeepAt(body, kMaxJSONDepth))
    return std::unexpected(CloudError{
        CloudError::JSON{fmt::format("JSON nested deeper than {} levels at byte {}", kMaxJSONDepth, *at)}});
  Json doc;
  try {
    doc = Json::parse(body);
  } catch (const Json::exception& e) {
    return std::unexpected(CloudError{CloudError::JSON{fmt::format("malformed JSON reply: {}", e.what())}});
  }
  // A bare value such as 12 or "text" is valid JSON but is refused here, so callers only have to
  // tell objects from arrays.
  if (!doc.is_object() && !doc.is_array())
    return std::unexpected(CloudError{CloudError::JSON{"malformed JSON reply: the top level is not an object or an array"}});
  return doc;
}

// Looks at the body alone; the status has to be judged separately, with expectOK(). An array under
// status 200 gives the error "HTTP 200".
CloudResult<CloudAPI::Json> CloudAPI::readObject(const Reply& reply) {
  auto doc = parseBody(reply.body);
  if (!doc) return doc;
  if (!doc->is_object()) return std::unexpected(statusError(reply));
  return doc;
}

// ---- share-link texts ----

std::optional<std::string> CloudAPI::shareCode(std::string_view from) {
  std::string_view text = trimBlanksAndLineBreaks(from);
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto hash = text.find('#');
  if (lower.starts_with("https://") && hash != std::string_view::npos) {
    std::string_view fragment = text.substr(hash + 1);
    // Walks the pieces between "&" signs: in "#n=Bob&s=ABCD1234EFGH5678" the first is passed over
    // and the second gives the code. Pieces without "=", or with an empty key or value, are
    // skipped.
    while (!fragment.empty()) {
      const auto amp = fragment.find('&');
      std::string_view piece = fragment.substr(0, amp);
      fragment = amp == std::string_view::npos ? std::string_view{} : fragment.substr(amp + 1);
      const auto eq = piece.find('=');
      if (piece.empty() || eq == std::string_view::npos) continue;
      std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
      if (key.empty() || value.empty()) continue;
      // The first "s" with a value decides; if its code is invalid, later ones are not tried.
      if (key == "s") return isValidCode(value) ? std::optional<std::string>(value) : std::nullopt;
    }
    // A web link with a fragment but no "s" ends here and is not read as a bare code. One without
    // "#" goes on below and fails isValidCode() on its ":" and "/".
    return std::nullopt;
  }
  constexpr std::string_view scheme = "tessikshare://";
  if (text.starts_with(scheme)) text.remove_prefix(scheme.size());
  // The query and fragment go first, which exposes a slash before them: "/ABCD1234EFGH5678/?n=Bob"
  // becomes "/ABCD1234EFGH5678/" and then the bare code.
  text = text.substr(0, text.find_first_of("#?"));
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (!isValidCode(text)) return std::nullopt;
  return std::string(text);
}

std::string CloudAPI::encodeNameSuffix(std::string_view name) {
  return percentEncodeUnreserved(trimBlanksAndLineBreaks(name));
}

std::string CloudAPI::encodeQueryValue(std::string_view value) { return percentEncodeUnreserved(value); }

std::string CloudAPI::httpsShareLink(std::string_view linkOrCode, std::string_view name) {
  auto code = shareCode(linkOrCode);
  // Text without a valid code comes back unchanged, so a caller cannot take the result to be a
  // share link in every case.
  if (!code) return std::string(linkOrCode);
  std::string link = fmt::format("{}/s/#s={}", kSharePageOrigin, *code);
  // The name is trimmed before encoding: " Bob B " adds "&n=Bob%20B", and a blank name adds
  // nothing. shareCode() reads the code back from the finished link.
  const std::string suffix = encodeNameSuffix(name);
  if (!suffix.empty()) link += "&n=" + suffix;
  return link;
}
