#include "platform/wayland/wlroots/SwayKeyboardConfig.hpp"

#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include "platform/wayland/wlroots/SwayIpc.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {
// Files sway's configuration includes are read up to this size; larger ones are no
// configuration.
constexpr std::uintmax_t kMaxConfigFile = 1 << 20;

// The words of a line of sway's configuration: blanks split them, quotes keep them
// together, '#' starts a comment.
std::vector<std::string> wordsOf(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (char c : line) {
    if (quote) {
      if (c == quote) quote = 0;
      else word.push_back(c);
      continue;
    }
    if (c == '#' && !inWord) break;
    if (c == '"' || c == '\'') {
      quote = c;
      inWord = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      word.push_back(c);
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

std::string joined(const std::vector<std::string>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) out += (i > from ? " " : "") + words[i];
  return out;
}

std::optional<std::string> readSmallFile(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec || size > kMaxConfigFile) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `~` and `$NAME` (or `${NAME}`) of a path as sway's shell-like expansion gives them, from
// `environment`; names it does not hold are empty, as a shell has them.
std::string expandPath(std::string_view path, const std::map<std::string, std::string>& environment) {
  const auto value = [&](const std::string& name) {
    auto it = environment.find(name);
    return it == environment.end() ? std::string() : it->second;
  };
  std::string out;
  size_t at = 0;
  if (path.starts_with("~") && (path.size() == 1 || path[1] == '/')) {
    out = value("HOME");
    at = 1;
  }
  while (at < path.size()) {
    if (path[at] != '$') {
      out.push_back(path[at++]);
      continue;
    }
    size_t start = at + 1, end = start;
    const bool braced = start < path.size() && path[start] == '{';
    if (braced) {
      end = path.find('}', start);
      if (end == std::string_view::npos) {
        out.append(path.substr(at));
        break;
      }
      out += value(std::string(path.substr(start + 1, end - start - 1)));
      at = end + 1;
      continue;
    }
    while (end < path.size() && (std::isalnum(static_cast<unsigned char>(path[end])) || path[end] == '_')) ++end;
    if (end == start) {
      out.push_back('$');
      ++at;
      continue;
    }
    out += value(std::string(path.substr(start, end - start)));
    at = end;
  }
  return out;
}

// A line of the configuration as sway runs it, and the folder of the file it is in.
struct Line {
  std::vector<std::string> words;
  fs::path folder;
};

// Reads a configuration as sway does: lines continued by a backslash at their end, the
// variables of `set` replaced in each command's arguments (the longest name that fits
// first), and the files of `include` read in their place, each once.
class ConfigReader {
 public:
  explicit ConfigReader(const SwayConfigPlace* place) : place_(place) {}

  void read(std::string_view text, const fs::path& folder) {
    std::string logical;
    size_t at = 0;
    while (at <= text.size()) {
      const size_t end = std::min(text.find('\n', at), text.size());
      std::string_view piece = text.substr(at, end - at);
      at = end + 1;
      if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      if (!piece.empty() && piece.back() == '\\') {
        piece.remove_suffix(1);
        logical += piece;
        if (at <= text.size()) continue;
      } else {
        logical += piece;
      }
      auto words = wordsOf(logical);
      logical.clear();
      if (words.empty()) continue;
      if (words[0] == "set" && words.size() >= 3 && words[1].starts_with("$")) {
        replaceVariables(words, 2);
        std::erase_if(variables_, [&](const auto& v) { return v.first == words[1]; });
        variables_.emplace_back(words[1], joined(words, 2));
        continue;
      }
      replaceVariables(words, 1);
      if (words[0] == "include" && words.size() >= 2) {
        include(joined(words, 1), folder);
        continue;
      }
      lines.push_back({std::move(words), folder});
    }
  }

  std::vector<Line> lines;

 private:
  void replaceVariables(std::vector<std::string>& words, size_t from) const {
    if (variables_.empty()) return;
    for (size_t i = from; i < words.size(); ++i) {
      std::string& word = words[i];
      for (size_t at = word.find('$'); at != std::string::npos; at = word.find('$', at)) {
        const std::pair<std::string, std::string>* best = nullptr;
        for (const auto& v : variables_)
          if (word.compare(at, v.first.size(), v.first) == 0 && (!best || v.first.size() > best->first.size()))
            best = &v;
        if (!best) {
          ++at;
          continue;
        }
        word.replace(at, best->first.size(), best->second);
        at += best->second.size();
      }
    }
  }

  void include(const std::string& pattern, const fs::path& folder) {
    if (!place_) return;
    std::string path = expandPath(pattern, place_->environment);
    if (path.empty()) return;
    if (path.front() != '/') {
      if (folder.empty()) return;
      path = (folder / path).string();
    }
    glob_t found{};
    if (::glob(path.c_str(), 0, nullptr, &found) == 0) {
      for (size_t i = 0; i < found.gl_pathc; ++i) {
        std::error_code ec;
        const fs::path file = fs::canonical(found.gl_pathv[i], ec);
        if (ec || !fs::is_regular_file(file, ec) || !read_.insert(file).second) continue;
        if (auto text = readSmallFile(file)) read(*text, file.parent_path());
      }
    }
    ::globfree(&found);
  }

  const SwayConfigPlace* place_;
  std::vector<std::pair<std::string, std::string>> variables_;
  std::set<fs::path> read_;
};

bool setting(KeymapNames& names, const std::string& key, const std::string& value, const Line& line,
             const SwayConfigPlace* place) {
  if (key == "xkb_layout") names.layout = value;
  else if (key == "xkb_variant") names.variant = value;
  else if (key == "xkb_options") names.options = value;
  else if (key == "xkb_model") names.model = value;
  else if (key == "xkb_rules") names.rules = value;
  else if (key == "xkb_file") {
    // Relative to the folder of the file that names it, as sway takes it.
    std::string path = place ? expandPath(value, place->environment) : value;
    if (!path.empty() && path.front() != '/') path = line.folder.empty() ? std::string() : (line.folder / path).string();
    names.file = path;
  } else {
    return false;
  }
  return true;
}

std::map<std::string, std::string> environmentOf(std::string_view block) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at < block.size()) {
    const size_t end = std::min(block.find('\0', at), block.size());
    const std::string_view entry = block.substr(at, end - at);
    if (const size_t eq = entry.find('='); eq != std::string_view::npos && eq > 0)
      out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    at = end + 1;
  }
  return out;
}

// Where the sway of process `pid` read its configuration, and its environment: the file
// its command line names (-c, --config), else the first of the places sway looks in that
// exists. Our own environment and no folder where its process cannot be read.
SwayConfigPlace placeOfSway(pid_t pid) {
  SwayConfigPlace place;
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::optional<std::string> environment = pid > 0 ? readSmallFile(proc / "environ") : std::nullopt;
  if (environment) {
    place.environment = environmentOf(*environment);
  } else {
    for (char** e = environ; e && *e; ++e) {
      const std::string_view entry(*e);
      if (const size_t eq = entry.find('='); eq != std::string_view::npos && eq > 0)
        place.environment.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  if (pid <= 0) return place;
  std::vector<std::string> args;
  if (auto cmdline = readSmallFile(proc / "cmdline")) {
    size_t at = 0;
    while (at < cmdline->size()) {
      const size_t end = std::min(cmdline->find('\0', at), cmdline->size());
      args.push_back(cmdline->substr(at, end - at));
      at = end + 1;
    }
  }
  std::string named;
  for (size_t i = 1; i < args.size(); ++i) {
    if ((args[i] == "-c" || args[i] == "--config") && i + 1 < args.size()) named = args[++i];
    else if (args[i].starts_with("--config=")) named = args[i].substr(9);
    else if (args[i].starts_with("-c") && args[i].size() > 2 && args[i][2] != '-') named = args[i].substr(2);
  }
  std::vector<fs::path> candidates;
  if (!named.empty()) {
    std::error_code ec;
    candidates.push_back(named.front() == '/' ? fs::path(named) : fs::read_symlink(proc / "cwd", ec) / named);
  } else {
    const auto get = [&](const char* name) {
      auto it = place.environment.find(name);
      return it == place.environment.end() ? std::string() : it->second;
    };
    const std::string home = get("HOME");
    std::string configHome = get("XDG_CONFIG_HOME");
    if (configHome.empty()) configHome = home + "/.config";
    candidates = {home + "/.sway/config", configHome + "/sway/config", home + "/.i3/config",
                  configHome + "/i3/config",  "/etc/sway/config",       "/etc/i3/config"};
  }
  for (const auto& candidate : candidates) {
    std::error_code ec;
    const fs::path file = fs::canonical(candidate, ec);
    if (!ec && fs::is_regular_file(file, ec)) {
      place.folder = file.parent_path();
      break;
    }
  }
  return place;
}
}  // namespace

std::optional<KeymapNames> swayKeyboardNames(std::string_view config, std::string_view identifier,
                                             const SwayConfigPlace* place) {
  ConfigReader reader(place);
  reader.read(config, place ? place->folder : fs::path());
  const auto applies = [&](const std::string& id) {
    return id == "*" || id == "type:keyboard" || (!identifier.empty() && id == identifier);
  };
  KeymapNames names;
  bool any = false;
  // The identifier of the `input` block being read; empty outside one.
  std::string block;
  int depth = 0;
  for (const Line& line : reader.lines) {
    const auto& words = line.words;
    if (depth > 0) {
      if (words[0] == "}") {
        if (--depth == 0) block.clear();
      } else if (words.back() == "{") {
        ++depth;
      } else if (depth == 1 && applies(block) && words.size() >= 2) {
        any = setting(names, words[0], words[1], line, place) || any;
      }
      continue;
    }
    if (words.back() == "{") {
      ++depth;
      if (words[0] == "input" && words.size() == 3) block = words[1];
      continue;
    }
    if (words[0] == "input" && words.size() >= 4 && applies(words[1]))
      any = setting(names, words[2], words[3], line, place) || any;
  }
  if (!any || (names.layout.empty() && names.file.empty())) return std::nullopt;
  return names;
}

std::optional<KeymapNames> environmentKeymapNames() {
  auto get = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  KeymapNames names{get("XKB_DEFAULT_RULES"), get("XKB_DEFAULT_MODEL"), get("XKB_DEFAULT_LAYOUT"),
                    get("XKB_DEFAULT_VARIANT"), get("XKB_DEFAULT_OPTIONS")};
  if (names.layout.empty()) return std::nullopt;
  return names;
}

std::optional<KeymapNames> swayConfiguredKeyboardNames(std::string_view identifier) {
  auto ipc = SwayIpc::connect();
  if (!ipc) return std::nullopt;
  auto reply = ipc->request(SwayIpc::kGetConfig, {});
  if (!reply || !reply->is_object() || !(*reply)["config"].is_string()) return std::nullopt;
  const SwayConfigPlace place = placeOfSway(ipc->peerPid());
  return swayKeyboardNames((*reply)["config"].get<std::string>(), identifier, &place);
}
