/*
 * Keeps a text clipboard in step with a compositor's selection over the wlroots data-control
 * protocol. The compositor's events arrive on the connection's thread, where each offer gathers
 * its types until a selection event names the offer that counts; its best text type is then stored
 * under a mutex for readers. Callers on other threads reach the protocol objects by handing work
 * to that thread, both to read and to write. While the selection is our own, reads are answered
 * from the copy kept here. A count of expected announcements keeps our own selections from being
 * counted as someone else's.
 */
#include "platform/wayland/wlroots/WlrootsClipboard.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <wayland-client.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/wayland/PasteTransfer.hpp"
#include "platform/wayland/wlroots/WlrootsConnection.hpp"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace {
using paste_transfer::kTextTypes;
using paste_transfer::TextType;
}  // namespace

// The listeners get a bare pointer to this object as their data, so stop() has to destroy the
// device, the offers and the source before the last shared hold goes.
struct WlrootsClipboard::Impl : std::enable_shared_from_this<Impl> {
  std::shared_ptr<WlrootsConnection> connection;
  std::atomic<int64_t> changes{0};

  // On the connection's thread only.
  zwlr_data_control_device_v1* device = nullptr;
  // The types named for each offer. They arrive between data_offer and the selection event that
  // uses the offer, so selected() finds the set complete.
  std::map<zwlr_data_control_offer_v1*, std::set<std::string>> offers;
  zwlr_data_control_source_v1* source = nullptr;
  // Selection events still to come that must not raise `changes`: one for each own(), and one for
  // the selection announced when the device is made.
  int ownSelectionsExpected = 0;
  // Writes the answers to the requests for our text.
  paste_transfer::PasteWriter answers;

  // Shared with the callers.
  std::mutex mutex;
  zwlr_data_control_offer_v1* selection = nullptr;
  // The text type it is read as, as the owner names it (none: no text), and its encoding.
  std::string selectionMime;
  paste_transfer::Encoding selectionEncoding = paste_transfer::Encoding::utf8;
  bool owner = false;
  std::shared_ptr<const std::string> ownText;

  void dropOffer(zwlr_data_control_offer_v1* offer) {
    if (!offer) return;
    offers.erase(offer);
    zwlr_data_control_offer_v1_destroy(offer);
  }

  void selected(zwlr_data_control_offer_v1* offer) {
    // Addresses are compared: of two known types the one whose entry stands earlier wins, so the
    // order of the entries is the preference. Without a known type the name stays empty, which
    // readText() takes as no text.
    const TextType* type = nullptr;
    std::string named;
    if (offer)
      for (const std::string& mime : offers[offer])
        if (const TextType* t = paste_transfer::textType(mime); t && (!type || t < type)) {
          type = t;
          named = mime;
        }
    zwlr_data_control_offer_v1* previous = nullptr;
    {
      std::lock_guard lock(mutex);
      previous = selection;
      selection = offer;
      selectionMime = named;
      if (type) selectionEncoding = type->encoding;
    }
    // Destroyed once readers can no longer find it in `selection`. Receive requests are made on
    // this same thread, so none is half made here.
    if (previous && previous != offer) dropOffer(previous);
    // Our own selection coming back is no change of someone else's.
    if (ownSelectionsExpected > 0) --ownSelectionsExpected;
    else ++changes;
  }

  void start() {
    device = zwlr_data_control_manager_v1_get_data_device(connection->dataControl(), connection->seat());
    static const zwlr_data_control_device_v1_listener listener{
        .data_offer =
            [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
              auto* s = static_cast<Impl*>(data);
              // The bare lookup makes an empty entry, so stop() also finds and destroys an offer
              // that named no types.
              s->offers[offer];
              static const zwlr_data_control_offer_v1_listener offerListener{
                  .offer = [](void* data, zwlr_data_control_offer_v1* offer, const char* type) {
                    static_cast<Impl*>(data)->offers[offer].insert(type);
                  }};
              zwlr_data_control_offer_v1_add_listener(offer, &offerListener, s);
            },
        .selection = [](void* data, zwlr_data_control_device_v1*,
                        zwlr_data_control_offer_v1* offer) { static_cast<Impl*>(data)->selected(offer); },
        .finished =
            [](void* data, zwlr_data_control_device_v1* device) {
              auto* s = static_cast<Impl*>(data);
              zwlr_data_control_device_v1_destroy(device);
              s->device = nullptr;
            },
        // The primary selection (middle-click pasting) is not the clipboard.
        .primary_selection =
            [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
              static_cast<Impl*>(data)->dropOffer(offer);
            },
    };
    zwlr_data_control_device_v1_add_listener(device, &listener, this);
  }

  void own(const std::string& text) {
    if (!device) return;
    auto* made = zwlr_data_control_manager_v1_create_data_source(connection->dataControl());
    for (const TextType& type : kTextTypes) zwlr_data_control_source_v1_offer(made, type.mime);
    static const zwlr_data_control_source_v1_listener listener{
        // Each answer in the encoding of the type asked for.
        .send =
            [](void* data, zwlr_data_control_source_v1*, const char* mime, int32_t fd) {
              auto* s = static_cast<Impl*>(data);
              std::shared_ptr<const std::string> text;
              {
                std::lock_guard lock(s->mutex);
                // Sharing the text keeps it alive for the writer even when own() or a cancel
                // replaces it during the transfer.
                text = s->ownText;
              }
              const TextType* type = paste_transfer::textType(mime);
              if (!type || !text) {
                ::close(fd);
                return;
              }
              s->answers.write(fd, std::move(text), type->encoding);
            },
        .cancelled =
            [](void* data, zwlr_data_control_source_v1* cancelled) {
              auto* s = static_cast<Impl*>(data);
              // After own() has put a newer source in place, the cancelled one no longer equals
              // `source`: it is destroyed, and the newer text and the ownership stay.
              if (cancelled == s->source) {
                s->source = nullptr;
                std::lock_guard lock(s->mutex);
                s->owner = false;
                s->ownText.reset();
              }
              zwlr_data_control_source_v1_destroy(cancelled);
            },
    };
    zwlr_data_control_source_v1_add_listener(made, &listener, this);
    {
      std::lock_guard lock(mutex);
      owner = true;
      ownText = std::make_shared<const std::string>(text);
    }
    // The source before is cancelled by the compositor when this one takes its place.
    source = made;
    // Raised before the request goes out, so that its announcement finds the 1 here and takes it
    // back to 0 without touching `changes`.
    ++ownSelectionsExpected;
    zwlr_data_control_device_v1_set_selection(device, made);
  }

  // Runs through the connection's release(): on its thread, or on the caller's once that thread
  // has ended.
  void stop() {
    answers.stop();
    if (source) zwlr_data_control_source_v1_destroy(source);
    source = nullptr;
    while (!offers.empty()) dropOffer(offers.begin()->first);
    if (device) zwlr_data_control_device_v1_destroy(device);
    device = nullptr;
    std::lock_guard lock(mutex);
    selection = nullptr;
  }
};

WlrootsClipboard::WlrootsClipboard(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::shared_ptr<WlrootsClipboard>, std::string> WlrootsClipboard::open(
    std::shared_ptr<WlrootsConnection> connection) {
  if (!connection) return std::unexpected(std::string("no Wayland connection"));
  if (auto missing = connection->globals().missingForClipboard(); !missing.empty())
    return std::unexpected("the compositor offers no " + missing.front());
  auto impl = std::make_shared<Impl>();
  impl->connection = connection;
  // The selection there is now comes with the device: it counts as no change.
  if (!connection->call([impl] {
        impl->start();
        ++impl->ownSelectionsExpected;
      }) ||
      !connection->roundtrip())
    return std::unexpected(std::string("the Wayland compositor is gone"));
  // Had no selection event come, the expectation would linger and swallow the first change another
  // client makes.
  connection->call([impl] { impl->ownSelectionsExpected = 0; });
  return std::shared_ptr<WlrootsClipboard>(new WlrootsClipboard(std::move(impl)));
}

WlrootsClipboard::~WlrootsClipboard() {
  // The captured hold keeps the Impl alive when release() has to queue the work past this
  // destructor. The connection may then be let go of on its own thread, a case its destructor
  // handles.
  auto impl = impl_;
  impl_->connection->release([impl] { impl->stop(); });
}

int64_t WlrootsClipboard::changeCount() { return impl_->changes.load(); }

Pasteboard::Text WlrootsClipboard::readText(size_t maxBytes) {
  {
    std::lock_guard lock(impl_->mutex);
    // Our own text needs no transfer through the compositor. With a maxBytes of 10, a text of 10
    // bytes is returned and one of 11 gives TooLarge{11}.
    if (impl_->owner && impl_->ownText) {
      if (impl_->ownText->size() > maxBytes) return TooLarge{impl_->ownText->size()};
      return *impl_->ownText;
    }
  }
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::monostate{};
  std::optional<paste_transfer::Encoding> asked;
  auto impl = impl_;
  const int writeEnd = ends[1];
  // `asked` can be captured by reference because call() returns either after the work ran or after
  // making sure it will not run. It stays empty when there is no selection or no text type, and
  // then no request was made.
  impl_->connection->call([impl, writeEnd, &asked] {
    std::lock_guard lock(impl->mutex);
    if (!impl->selection || impl->selectionMime.empty()) return;
    zwlr_data_control_offer_v1_receive(impl->selection, impl->selectionMime.c_str(), writeEnd);
    wl_display_flush(impl->connection->display());
    asked = impl->selectionEncoding;
  });
  ::close(ends[1]);
  // Our write end had to be closed by now: while it is open, the read end sees no end of file when
  // the owner is done.
  const int fd = ends[0];
  if (!asked) {
    ::close(fd);
    return std::monostate{};
  }
  return paste_transfer::readText(fd, *asked, maxBytes);
}

void WlrootsClipboard::writeText(const std::string& text) {
  auto impl = impl_;
  if (!impl_->connection->call([impl, text] { impl->own(text); })) return;
  // Our selection's own announcement is dispatched before the change is counted.
  impl_->connection->roundtrip();
  // The announcement of our source was left out of the count, so the write itself adds one here:
  // from 4 to 5, say.
  ++impl_->changes;
}
