/*
 * Advertises a service over Avahi on a port that is really open but hangs up on each connection.
 * start() opens the listener, sets up the Avahi objects and only then starts the poll thread,
 * whose callbacks do the rest. The client's state decides when the service is published, reset or
 * rebuilt, and the entry group's state tells whether it is established. A name collision ends the
 * advertisement for good, while a daemon restart does not.
 */
#include "platform/avahi/AvahiServiceAnnouncer.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Everything below runs on the poll's thread, or under its lock.
struct AvahiServiceAnnouncer::State {
  // Not owned. The announcer owns this state and stops the poll thread before it goes away, so the
  // pointer holds in each callback.
  AvahiServiceAnnouncer* owner = nullptr;
  Options options;
  int listener = -1;
  AvahiThreadedPoll* poll = nullptr;
  AvahiWatch* watch = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  // Accepts until there is no connection left; the listener is non-blocking, so the last accept4
  // fails instead of waiting.
  static void onConnection(AvahiWatch*, int fd, AvahiWatchEvent, void*) {
    for (;;) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      ::close(c);  // nothing is ever served here
    }
  }

  static void onGroup(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<State*>(userdata);
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        // Set only here, once the daemon confirms the registration; a successful commit alone is
        // not enough.
        self->owner->established_ = true;
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        self->withdraw("its name is taken on the network");
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        self->log(std::string("wake advertisement failed: ") +
                  avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
        break;
      default:
        break;
    }
  }

  // Final: dropped_ makes publish() return at once, even when the daemon comes back later. The
  // reset takes the service off the network but keeps the group object.
  void withdraw(const char* why) {
    log("wake advertisement \"" + options.name + "\" withdrawn: " + why);
    owner->dropped_ = true;
    owner->established_ = false;
    if (group) avahi_entry_group_reset(group);
  }

  // Runs each time the client reaches the running state. It takes the client as an argument
  // because the `client` field may not be set yet.
  void publish(AvahiClient* c) {
    if (owner->dropped_) return;
    if (!group) {
      group = avahi_entry_group_new(c, &State::onGroup, this);
      if (!group) {
        log(std::string("wake advertisement: ") + avahi_strerror(avahi_client_errno(c)));
        return;
      }
    }
    // A group with entries is already registered, and adding again would repeat the service. After
    // a reset it is empty and gets filled anew.
    if (!avahi_entry_group_is_empty(group)) return;
    // No interface or protocol is singled out. The null domain and host stand for the daemon's
    // defaults, and the last null ends an empty list of TXT records.
    int r = avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
                                          options.name.c_str(), options.type.c_str(), nullptr, nullptr,
                                          owner->port_, nullptr);
    if (r == AVAHI_ERR_COLLISION) {
      withdraw("its name is taken on this machine");
      return;
    }
    // The entry is announced only on commit. The outcome arrives later in onGroup().
    if (r >= 0) r = avahi_entry_group_commit(group);
    if (r < 0) log(std::string("wake advertisement: ") + avahi_strerror(r));
  }

  static void onClient(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* self = static_cast<State*>(userdata);
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        self->publish(c);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The host name changes; the service is published again once the daemon runs.
        if (self->group) avahi_entry_group_reset(self->group);
        self->owner->established_ = false;
        break;
      case AVAHI_CLIENT_CONNECTING:
        // The group belongs to the lost daemon connection; publish() creates a new one when the
        // client is running again.
        if (self->group) avahi_entry_group_free(self->group);
        self->group = nullptr;
        self->owner->established_ = false;
        break;
      case AVAHI_CLIENT_FAILURE:
        self->owner->established_ = false;
        if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
          // The daemon went away: a new client waits for it to come back.
          self->group = nullptr;  // freed with the client
          avahi_client_free(c);
          self->client = nullptr;
          self->connect();
        } else {
          self->log(std::string("wake advertisement: ") + avahi_strerror(avahi_client_errno(c)));
        }
        break;
    }
  }

  // With NO_FAIL the client is created even when no daemon is running, and it waits for one to
  // appear. An error here is only logged.
  void connect() {
    int error = 0;
    // The callback may run inside avahi_client_new already: it uses its argument.
    AvahiClient* c = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, &State::onClient, this, &error);
    if (!c) {
      log(std::string("wake advertisement: ") + avahi_strerror(error));
      return;
    }
    client = c;
  }
};

std::expected<std::unique_ptr<AvahiServiceAnnouncer>, std::string> AvahiServiceAnnouncer::start(Options options) {
  std::unique_ptr<AvahiServiceAnnouncer> self(new AvahiServiceAnnouncer());
  auto state = std::make_unique<State>();
  state->owner = self.get();
  state->options = std::move(options);

  // Any free port, IPv6 and IPv4 alike where the machine has IPv6.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    // Turning V6ONLY off lets the one IPv6 socket take IPv4 connections as well. If it cannot be
    // created or bound, the plain IPv4 socket below is tried.
    int no = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      // Saved before close(), which may overwrite errno.
      const std::string why = std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return std::unexpected("wake listener: " + why);
    }
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    return std::unexpected("wake listener: " + why);
  }
  // Binding to port 0 let the system choose, so the real port is read back here. It must be known
  // before connect(), as publish() advertises it.
  self->port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  state->listener = fd;

  state->poll = avahi_threaded_poll_new();
  if (!state->poll) {
    ::close(fd);
    return std::unexpected(std::string("wake advertisement: no Avahi poll"));
  }
  const AvahiPoll* api = avahi_threaded_poll_get(state->poll);
  state->watch = api->watch_new(api, fd, AVAHI_WATCH_IN, &State::onConnection, nullptr);
  // The poll thread is not running yet, so the client can be set up without taking the poll's
  // lock.
  state->connect();
  // Handed over before the thread starts, so that if the start fails the destructor releases
  // everything.
  self->state_ = std::move(state);
  if (avahi_threaded_poll_start(self->state_->poll) < 0) return std::unexpected(std::string("wake advertisement: no poll thread"));
  return self;
}

// The thread stops first, so no callback runs during the teardown. Client and watch are registered
// with the poll and have to go before it, and the watch goes before the descriptor it observes is
// closed.
AvahiServiceAnnouncer::~AvahiServiceAnnouncer() {
  if (!state_) return;
  if (state_->poll) avahi_threaded_poll_stop(state_->poll);
  if (state_->client) avahi_client_free(state_->client);  // frees the group
  if (state_->watch) avahi_threaded_poll_get(state_->poll)->watch_free(state_->watch);
  if (state_->listener >= 0) ::close(state_->listener);
  if (state_->poll) avahi_threaded_poll_free(state_->poll);
}
