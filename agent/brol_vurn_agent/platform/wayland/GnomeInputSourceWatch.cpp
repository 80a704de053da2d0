/*
 * Follows GNOME's input source settings on a thread of its own and keeps the layout group they
 * imply. The constructor starts the thread on a GNOME desktop; run() checks the schema, reads both
 * lists once and then again at each change, and groupOf() turns them into a group that take()
 * stores under the mutex. groupInUse() just copies that stored value. The destructor wakes the
 * thread's main context and joins it before releasing the context.
 */
#include "platform/wayland/GnomeInputSourceWatch.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <brolvane/common/log.hpp>

namespace {
constexpr const char* kSchema = "org.gnome.desktop.input-sources";
constexpr const char* kSources = "sources";
constexpr const char* kMruSources = "mru-sources";
// GNOME Shell's keymaps have four layouts at most, the last one its locale's: three of
// its sources each.
constexpr uint32_t kSourcesPerKeymap = 3;

bool onGnome() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  if (!desktop) return false;
  // The variable is a list separated by colons, and whole names are compared: "ubuntu:GNOME"
  // matches, "GNOME-Flashback" alone does not.
  std::istringstream names(desktop);
  for (std::string name; std::getline(names, name, ':');)
    if (name == "GNOME") return true;
  return false;
}

// The schema of the input sources where the session's settings have it with both keys
// as lists of (type, id); none where they do not.
GSettingsSchema* inputSourcesSchema() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return nullptr;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
  if (!schema) return nullptr;
  for (const char* name : {kSources, kMruSources}) {
    // GLib ends the process when a key is asked for that its schema lacks, so presence is checked
    // before the key is fetched, and its type before sourcesOf() unpacks it as pairs of strings.
    bool fits = g_settings_schema_has_key(schema, name);
    if (fits) {
      GSettingsSchemaKey* key = g_settings_schema_get_key(schema, name);
      fits = g_variant_type_equal(g_settings_schema_key_get_value_type(key), G_VARIANT_TYPE("a(ss)"));
      g_settings_schema_key_unref(key);
    }
    if (!fits) {
      g_settings_schema_unref(schema);
      return nullptr;
    }
  }
  return schema;
}

std::vector<GnomeInputSourceWatch::Source> sourcesOf(GSettings* settings, const char* key) {
  std::vector<GnomeInputSourceWatch::Source> sources;
  GVariant* value = g_settings_get_value(settings, key);
  GVariantIter iter;
  g_variant_iter_init(&iter, value);
  const char *type = nullptr, *id = nullptr;
  while (g_variant_iter_next(&iter, "(&s&s)", &type, &id)) sources.push_back({type, id});
  // With "&s" the type and id point into this value, so it is released only after the sources have
  // copied them.
  g_variant_unref(value);
  return sources;
}
}  // namespace

std::optional<uint32_t> GnomeInputSourceWatch::groupOf(const std::vector<Source>& sources,
                                                       const std::vector<Source>& mru) {
  if (mru.empty() || mru.front().type != "xkb") return std::nullopt;
  std::vector<std::string> layouts;
  for (const auto& source : sources) {
    if (source.type != "xkb") return std::nullopt;
    auto at = std::find(layouts.begin(), layouts.end(), source.id);
    // Repeated layouts count once. For de, us, de, fr, es with es in use, the places are de 0, us
    // 1, fr 2, es 3, and 3 % 3 gives group 0.
    if (at == layouts.end()) at = layouts.insert(layouts.end(), source.id);
    if (source == mru.front()) return static_cast<uint32_t>(at - layouts.begin()) % kSourcesPerKeymap;
  }
  return std::nullopt;
}

GnomeInputSourceWatch::GnomeInputSourceWatch() {
  if (!onGnome()) return;
  context_ = g_main_context_new();
  thread_ = std::thread([this] { run(); });
}

GnomeInputSourceWatch::~GnomeInputSourceWatch() {
  if (thread_.joinable()) {
    stopping_ = true;
    // The flag is set before the wakeup, so the loop sees it on its next test. A wakeup that comes
    // before the thread blocks still makes its next iteration return.
    g_main_context_wakeup(context_);
    thread_.join();
  }
  if (context_) g_main_context_unref(context_);
}

std::optional<uint32_t> GnomeInputSourceWatch::groupInUse() const {
  std::lock_guard lock(mutex_);
  return group_;
}

void GnomeInputSourceWatch::take(std::optional<uint32_t> group) {
  {
    std::lock_guard lock(mutex_);
    // taken_ lets the first reading through even when it is none, which equals the initial group_;
    // without it that result would not be logged.
    if (taken_ && group == group_) return;
    taken_ = true;
    group_ = group;
  }
  if (group)
    brolvane::common::log::info("input", "the desktop types in layout group {} (GNOME's input source in use)", *group);
  else
    brolvane::common::log::info("input", "the layout group the desktop types in is not known (GNOME's settings do not say it)");
}

void GnomeInputSourceWatch::run() {
  GSettingsSchema* schema = inputSourcesSchema();
  if (!schema) {
    brolvane::common::log::info("input", "no GNOME input sources in this session's settings ({})", kSchema);
    // The thread ends here and the group stays none; the destructor still joins it.
    return;
  }
  // The settings' signals come to this thread's own context.
  g_main_context_push_thread_default(context_);
  // Created after the push above, because a GSettings object delivers its signals to the context
  // that was the thread's default at its creation.
  GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
  g_settings_schema_unref(schema);
  auto read = [](GSettings* s, const char*, gpointer self) {
    static_cast<GnomeInputSourceWatch*>(self)->take(groupOf(sourcesOf(s, kSources), sourcesOf(s, kMruSources)));
  };
  // GSettings tells the changes of a key read after its handler was connected.
  g_signal_connect(settings, "changed", G_CALLBACK(+read), this);
  read(settings, nullptr, this);
  while (!stopping_) g_main_context_iteration(context_, TRUE);
  g_object_unref(settings);
  g_main_context_pop_thread_default(context_);
}
