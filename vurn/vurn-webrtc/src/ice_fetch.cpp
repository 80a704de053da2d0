#include "vurn_webrtc/ice_fetch.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "brolvane/common/http_async.hpp"
#include "brolvane/common/json_text.hpp"

namespace vurn_webrtc {

namespace asio = boost::asio;
namespace http = brolvane::common::http;

namespace {

struct Attempt {
  std::expected<IceConfig, std::string> result;
  bool not_offered = false;  // 404 or 405 where a fallback exists
};

asio::awaitable<Attempt> post_for_ice(std::string url, std::string token, std::chrono::milliseconds limit,
                                      std::string what, bool may_fall_back) {
  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.bearer = std::move(token);
  req.timeout = limit;
  auto reply = co_await http::async_perform(std::move(req), asio::use_awaitable);
  if (!reply) co_return Attempt{std::unexpected(what + ": " + reply.error().display())};
  if (may_fall_back && (reply->status == 404 || reply->status == 405))
    co_return Attempt{std::unexpected(std::string()), true};
  if (reply->status < 200 || reply->status > 299)
    co_return Attempt{std::unexpected(what + ": HTTP " + http::status_text(reply->status))};
  auto body = brolvane::common::parse_json(reply->body);
  if (!body) co_return Attempt{std::unexpected(what + " body: " + body.error())};
  co_return Attempt{IceConfig::from_json(*body)};
}

}  // namespace

asio::awaitable<std::expected<IceConfig, std::string>> fetch_ice_config(std::string base, std::string token,
                                                                        std::chrono::milliseconds per_request) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto first = co_await post_for_ice(base + "/v1/vurn/ice-config", token, per_request, "ice-config", true);
  if (!first.not_offered) co_return std::move(first.result);
  auto second = co_await post_for_ice(base + "/v1/vurn/turn-credentials", token, per_request, "turn-credentials", false);
  co_return std::move(second.result);
}

}  // namespace vurn_webrtc
