#include "platform/wayland/wlroots/SwayKeyboardConfig.hpp"

#include <glob.h>
#include <pwd.h>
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

// Text that glob() takes as it is: its pattern characters escaped.
std::string globLiteral(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A glob pattern's text with its escapes taken away: the name it stands for where it
// matches nothing.
std::string withoutEscapes(std::string_view pattern) {
  std::string out;
  for (size_t at = 0; at < pattern.size(); ++at) {
    if (pattern[at] == '\\' && at + 1 < pattern.size()) ++at;
    out.push_back(pattern[at]);
  }
  return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The home folder that `~` (HOME of `environment`) or `~user` (the user's) stands for.
std::optional<std::string> homeFolder(const std::string& user, const std::map<std::string, std::string>& environment) {
  if (user.empty()) {
    auto it = environment.find("HOME");
    return it == environment.end() ? std::nullopt : std::optional(it->second);
  }
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  return std::string(found->pw_dir);
}

// The words of a path argument as a shell expands them (sway hands them to wordexp): split
// at blanks outside quotes; `~` or `~user` at the start of a word and `$NAME` or `${NAME}`
// replaced from `environment` (a name it does not hold is empty), a value outside quotes
// split at its blanks. Each word comes as a glob pattern in which what was quoted or
// escaped stands for itself. None when a word would run a command (`$(...)`, backquotes):
// that is never done.
std::optional<std::vector<std::string>> shellWords(std::string_view text,
                                                   const std::map<std::string, std::string>& environment) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  const auto endWord = [&] {
    if (inWord) words.push_back(std::move(word));
    word.clear();
    inWord = false;
  };
  const auto literal = [&](std::string_view s) {
    word += globLiteral(s);
    inWord = true;
  };
  char quote = 0;
  size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else literal(text.substr(at, 1));
      ++at;
      continue;
    }
    if (c == '`') return std::nullopt;
    if (c == '\\' && at + 1 < text.size()) {
      // Within double quotes only these are escaped; the backslash stays before others.
      const char next = text[at + 1];
      if (quote == '"' && next != '$' && next != '`' && next != '"' && next != '\\') {
        literal("\\");
        ++at;
      } else {
        literal(text.substr(at + 1, 1));
        at += 2;
      }
      continue;
    }
    if (c == '"' || (c == '\'' && !quote)) {
      quote = quote ? 0 : c;
      inWord = true;
      ++at;
      continue;
    }
    if (!quote && isBlank(c)) {
      endWord();
      ++at;
      continue;
    }
    if (!quote && c == '~' && !inWord) {
      size_t end = at + 1;
      while (end < text.size() && text[end] != '/' && !isBlank(text[end])) ++end;
      if (auto home = homeFolder(std::string(text.substr(at + 1, end - at - 1)), environment)) {
        literal(*home);
        at = end;
        continue;
      }
    }
    if (c == '$' && at + 1 < text.size()) {
      if (text[at + 1] == '(') return std::nullopt;
      size_t start = at + 1, end = start;
      std::string name;
      if (text[start] == '{') {
        end = text.find('}', start);
        if (end == std::string_view::npos) return std::nullopt;  // a shell's syntax error
        name = std::string(text.substr(start + 1, end - start - 1));
        ++end;
      } else {
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
        name = std::string(text.substr(start, end - start));
      }
      if (!name.empty()) {
        auto it = environment.find(name);
        const std::string value = it == environment.end() ? std::string() : it->second;
        if (quote) {
          literal(value);
        } else {
          for (char v : value) {
            if (isBlank(v)) {
              endWord();
            } else {
              word.push_back(v);
              inWord = true;
            }
          }
        }
        at = end;
        continue;
      }
    }
    if (quote) {
      literal(text.substr(at, 1));
    } else {
      word.push_back(c);
      inWord = true;
    }
    ++at;
  }
  if (quote) return std::nullopt;  // a shell's syntax error
  endWord();
  return words;
}

// The paths a path argument of sway's configuration names, from the folder `folder` of the
// file it is in: its words expanded as a shell expands them, each the files its pattern
// matches (in order) or, where it matches none, the name it stands for. None when a word
// would run a command.
std::optional<std::vector<std::string>> expandedPaths(std::string_view text, const fs::path& folder,
                                                      const std::map<std::string, std::string>& environment) {
  auto words = shellWords(text, environment);
  if (!words) return std::nullopt;
  std::vector<std::string> paths;
  for (std::string pattern : *words) {
    if (pattern.empty()) continue;
    if (pattern.front() != '/') {
      if (folder.empty()) continue;
      pattern = globLiteral((folder / "").string()) + pattern;
    }
    glob_t found{};
    if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
      for (size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
    } else {
      paths.push_back(withoutEscapes(pattern));
    }
    ::globfree(&found);
  }
  return paths;
}

std::string_view stripped(std::string_view line) {
  constexpr std::string_view kBlanks = " \f\n\r\t\v";
  const size_t start = line.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  return line.substr(start, line.find_last_not_of(kBlanks) - start + 1);
}

// The lines of a configuration's text, those continued by a backslash at their end joined
// to the next.
std::vector<std::string> logicalLines(std::string_view text) {
  std::vector<std::string> lines;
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
    lines.push_back(std::move(logical));
    logical.clear();
  }
  return lines;
}

// A command of the configuration as sway runs it (the block it is in put before its
// words), and the folder of the file it is in.
struct Line {
  std::vector<std::string> words;
  fs::path folder;
};

// Reads a configuration as sway does: blocks opened by `{` at the end of a line or alone
// on the next line that is not blank, the variables of `set` replaced in each command's
// arguments (the longest name that fits first), and the files of `include` read in their
// place, each once.
class ConfigReader {
 public:
  explicit ConfigReader(const SwayConfigPlace* place) : place_(place) {}

  void read(std::string_view text, const fs::path& folder) {
    const auto logical = logicalLines(text);
    // The blocks open in this file, the innermost last, each the words of its line.
    std::vector<std::vector<std::string>> blocks;
    for (size_t i = 0; i < logical.size(); ++i) {
      auto words = wordsOf(logical[i]);
      if (words.empty()) continue;
      const std::string_view line = stripped(logical[i]);
      if (!line.ends_with('{') && !line.ends_with('}')) {
        size_t next = i + 1;
        while (next < logical.size() && stripped(logical[next]).empty()) ++next;
        if (next < logical.size() && stripped(logical[next]) == "{") {
          words.push_back("{");
          i = next;
        }
      }
      if (words.size() == 1 && words[0] == "}") {
        if (!blocks.empty()) blocks.pop_back();
        continue;
      }
      if (!blocks.empty()) words.insert(words.begin(), blocks.back().begin(), blocks.back().end());
      if (words[0] == "set" && words.size() >= 3 && words[1].starts_with("$")) {
        replaceVariables(words, 2);
        std::erase_if(variables_, [&](const auto& v) { return v.first == words[1]; });
        variables_.emplace_back(words[1], joined(words, 2));
        continue;
      }
      replaceVariables(words, 1);
      if (words.back() == "{") {
        words.pop_back();
        blocks.push_back(std::move(words));
        continue;
      }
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

  void include(const std::string& paths, const fs::path& folder) {
    if (!place_) return;
    const auto files = expandedPaths(paths, folder, place_->environment);
    if (!files) return;
    for (const auto& name : *files) {
      std::error_code ec;
      const fs::path file = fs::canonical(name, ec);
      if (ec || !fs::is_regular_file(file, ec) || !read_.insert(file).second) continue;
      if (auto text = readSmallFile(file)) read(*text, file.parent_path());
    }
  }

  const SwayConfigPlace* place_;
  std::vector<std::pair<std::string, std::string>> variables_;
  std::set<fs::path> read_;
};

bool isKeymapSetting(const std::string& key) {
  return key == "xkb_layout" || key == "xkb_variant" || key == "xkb_options" || key == "xkb_model" ||
         key == "xkb_rules" || key == "xkb_file";
}

void applySetting(KeymapNames& names, const std::string& key, const std::string& value) {
  if (key == "xkb_layout") names.layout = value;
  else if (key == "xkb_variant") names.variant = value;
  else if (key == "xkb_options") names.options = value;
  else if (key == "xkb_model") names.model = value;
  else if (key == "xkb_rules") names.rules = value;
  else if (key == "xkb_file") names.file = value;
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

SwayInputConfig::SwayInputConfig(std::string_view text, const SwayConfigPlace* place) {
  ConfigReader reader(place);
  reader.read(text, place ? place->folder : fs::path());
  for (const Line& line : reader.lines) {
    const auto& words = line.words;
    if (words.size() < 4 || words[0] != "input" || !isKeymapSetting(words[2])) continue;
    std::string value = words[3];
    if (words[2] == "xkb_file") {
      // Expanded as sway expands it, relative to the folder of the file that names it.
      std::vector<std::string> paths;
      if (place) paths = expandedPaths(joined(words, 3), line.folder, place->environment).value_or(paths);
      else if (value.starts_with("/")) paths = {value};
      value.clear();
      for (const auto& path : paths) value += (value.empty() ? "" : " ") + path;
    }
    settings_.push_back({words[1], words[2], std::move(value)});
  }
}

std::optional<SwayInputConfig> SwayInputConfig::ofSway() {
  auto ipc = SwayIpc::connect();
  if (!ipc) return std::nullopt;
  auto reply = ipc->request(SwayIpc::kGetConfig, {});
  if (!reply || !reply->is_object() || !(*reply)["config"].is_string()) return std::nullopt;
  const SwayConfigPlace place = placeOfSway(ipc->peerPid());
  return SwayInputConfig((*reply)["config"].get<std::string>(), &place);
}

KeymapNames SwayInputConfig::settings(std::string_view identifier) const {
  KeymapNames names;
  for (const auto& s : settings_)
    if (s.input == "*" || s.input == "type:keyboard" || (!identifier.empty() && s.input == identifier))
      applySetting(names, s.key, s.value);
  return names;
}

std::optional<KeymapNames> SwayInputConfig::keyboardNames(std::string_view identifier) const {
  auto names = settings(identifier);
  if (names.layout.empty() && names.file.empty()) return std::nullopt;
  return names;
}

bool SwayInputConfig::namesKeyboard(std::string_view identifier) const {
  if (identifier.empty() || identifier == "*" || identifier.starts_with("type:")) return false;
  return std::ranges::any_of(settings_, [&](const Setting& s) { return s.input == identifier; });
}

std::optional<KeymapNames> swayKeyboardNames(std::string_view config, std::string_view identifier,
                                             const SwayConfigPlace* place) {
  return SwayInputConfig(config, place).keyboardNames(identifier);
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
  auto config = SwayInputConfig::ofSway();
  return config ? config->keyboardNames(identifier) : std::nullopt;
}
