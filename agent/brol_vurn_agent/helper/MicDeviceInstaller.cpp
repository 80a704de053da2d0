/*
 * Installs an ALSA plug-in for the current user as a virtual microphone, has the sound server list
 * it as a source, and takes both out again. install copies the plug-in, adds a marked block to the
 * ALSA configuration, then writes the running server's configuration and loads the source at once.
 * The folders and files it creates are recorded in a manifest, from which uninstall learns which
 * folders and edited files it may delete; files that were there before only lose their marked
 * blocks. install stops at the first error, while uninstall carries on and returns the first one.
 */
#include "helper/MicDeviceInstaller.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "helper/XdgDirs.hpp"

namespace fs = std::filesystem;

namespace {

// A # starts a comment in both ALSA and PulseAudio configuration, so the marks mean nothing to
// either reader. Removal compares whole lines, so changed texts would no longer match blocks
// written earlier.
const std::string kBegin = "# " + std::string(MicHelper::blockBegin);
const std::string kEnd = "# " + std::string(MicHelper::blockEnd);
// A user's default.pa is read in place of the system's. Without this line, a newly created one
// would start PulseAudio with nothing but this source.
const std::string kSystemDefaultPa = ".include /etc/pulse/default.pa";
constexpr const char* kSourceModule = "module-alsa-source";

// The description has double quotes inside single quotes because the module's arguments and the
// property list within them are parsed one after the other.
std::string moduleArguments() {
  return "device=" + std::string(MicHelper::alsaDevice) + " tsched=0 source_name=" + std::string(MicHelper::sourceName) +
         " source_properties='device.description=\"" + std::string(MicHelper::deviceDescription) + "\"'";
}

// A text for inside an ALSA configuration string; none when it cannot be one.
std::optional<std::string> alsaQuoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // The cast keeps UTF-8 bytes above 0x7F, negative where char is signed, from being taken for
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// With .nofail the server still starts when the module cannot be loaded; .fail makes errors fatal
// again for lines after the block.
std::string pulseBlock() { return ".nofail\nload-module " + std::string(kSourceModule) + " " + moduleArguments() + "\n.fail\n"; }

// The source as a PipeWire node: an ALSA source over the device. Its properties, as
// PipeWire's configuration writes them (values quoted where they hold more than a word).
std::vector<std::pair<std::string, std::string>> pipewireSourceProperties() {
  // Used for both the drop-in and the node made at once, so the source is the same before and
  // after a restart of PipeWire.
  auto quoted = [](std::string_view v) { return "\"" + std::string(v) + "\""; };
  return {{"factory.name", "api.alsa.pcm.source"},
          {"node.name", quoted(MicHelper::sourceName)},
          {"node.description", quoted(MicHelper::deviceDescription)},
          {"media.class", quoted("Audio/Source")},
          {"api.alsa.path", quoted(MicHelper::alsaDevice)},
          {"audio.rate", "48000"},
          {"audio.channels", "1"}};
}

// The node for PipeWire's next start.
std::string pipewireDropIn() {
  std::string args;
  // Keys are padded to 17 columns: "audio.rate" has 10 characters and gets 7 spaces. A key of 17
  // or more would still get one.
  for (const auto& [key, value] : pipewireSourceProperties())
    args += "            " + key + std::string(key.size() < 17 ? 17 - key.size() : 1, ' ') + "= " + value + "\n";
  return "# The brol-vurn virtual microphone as a source of this PipeWire.\n"
         "context.objects = [\n"
         "    {   factory = adapter\n"
         "        args = {\n" +
         args +
         "        }\n"
         "    }\n"
         "]\n";
}

// The node made in the running PipeWire, kept there after the program that asked for it
// has gone.
std::string pipewireNodeArguments() {
  std::string args = "{";
  for (const auto& [key, value] : pipewireSourceProperties()) args += " " + key + "=" + value;
  return args + " object.linger=true }";
}

// The words a program ended with, or a note of its status when it had none.
std::string programWords(const ProcessResult& r, const std::string& program) {
  // Error output is preferred to normal output. A program that succeeds silently gives an empty
  // text, but a failing one gives at least its status.
  std::string why = r.err.empty() ? r.out : r.err;
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
  return why.empty() && r.exitCode != 0 ? program + " exited with status " + std::to_string(r.exitCode) : why;
}

// "<step> failed", then the words of what failed, when there are any.
std::string failure(std::string_view step, std::optional<std::string> words) {
  // MicDeviceControl recognises the source steps by this exact form and cuts off the ": ", so both
  // places must change together.
  std::string text = std::string(step) + " failed";
  return words && !words->empty() ? text + ": " + *words : text;
}

// The tabs enclose the whole name column of pactl's short list, so a longer name that merely
// contains this one does not match.
bool listsSource(const std::string& sources) {
  return sources.find("\t" + std::string(MicHelper::sourceName) + "\t") != std::string::npos;
}

std::string errorText(const std::error_code& ec) { return ec.message(); }

// ---- the record of what the installation created ----

struct Manifest {
  std::vector<fs::path> dirs;   // in creation order
  std::vector<fs::path> files;  // created (not merely edited) by the installation

  // Each line is a kind and a path that runs to the line's end, so spaces in paths survive. A
  // missing manifest loads as an empty one.
  static Manifest load(const fs::path& path) {
    Manifest m;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("dir ", 0) == 0) m.dirs.emplace_back(line.substr(4));
      if (line.rfind("file ", 0) == 0) m.files.emplace_back(line.substr(5));
    }
    return m;
  }
  bool created(const fs::path& p) const { return std::find(files.begin(), files.end(), p) != files.end(); }
  void addFile(const fs::path& p) {
    if (!created(p)) files.push_back(p);
  }
};

// The manifest holds one path per line; a path with a line break would come back as a different
// one.
bool plainPath(const fs::path& p) { return p.native().find('\n') == std::string::npos; }

// Creates `dir` and its missing parents, recording each one made.
std::optional<std::string> makeDirs(const fs::path& dir, Manifest& m) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(p, ec)) break;
    missing.push_back(p);
  }
  // The list was gathered from the inside out, so it is walked backwards: with a/b missing it
  // holds b's path, then a's, and a must be made first.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::error_code ec;
    if (!fs::create_directory(*it, ec) && ec) return "creating " + it->string() + ": " + errorText(ec);
    // Recorded at once, so folders made before a later failure still reach the manifest.
    m.dirs.push_back(*it);
  }
  return std::nullopt;
}

std::optional<std::string> saveManifest(const fs::path& path, const Manifest& m) {
  std::ostringstream text;
  for (const auto& d : m.dirs) text << "dir " << d.native() << "\n";
  for (const auto& f : m.files) text << "file " << f.native() << "\n";
  std::ofstream out(path, std::ios::trunc);
  out << text.str();
  out.close();
  // Checked after close, since a full disk may show only when the buffer is flushed.
  if (!out) return "writing " + path.string();
  return std::nullopt;
}

// The file a configuration path stands for: the target of a symbolic link (dotfile
// managers link these), else itself.
fs::path realFile(const fs::path& p) {
  std::error_code ec;
  // Without this, the rename in writeFile would replace the link itself with a plain file.
  // weakly_canonical also accepts a target that does not exist yet.
  if (fs::is_symlink(p, ec)) {
    auto target = fs::weakly_canonical(p, ec);
    if (!ec) return target;
  }
  return p;
}

std::optional<std::string> readFile(const fs::path& p, std::string& text) {
  text.clear();
  std::error_code ec;
  // A file that does not exist reads as empty text, not as an error.
  if (!fs::exists(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return "reading " + p.string();
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return std::nullopt;
}

// Replaces `p` in one step, keeping its mode (0644 for a new file).
std::optional<std::string> writeFile(const fs::path& p, const std::string& text) {
  struct stat st {};
  const mode_t mode = stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  // The temporary file lies in the same folder because a rename is one step only within a file
  // system. A reader sees either the old text or the new one.
  const fs::path tmp = p.parent_path() / ("." + p.filename().string() + ".brol-vurn-new");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return "writing " + tmp.string();
  }
  chmod(tmp.c_str(), mode);
  std::error_code ec;
  fs::rename(tmp, p, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return "replacing " + p.string();
  }
  return std::nullopt;
}

// Removes every marked block (an end mark with the nearest begin mark before it).
std::string withoutBlocks(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  for (;;) {
    auto end = std::find(lines.begin(), lines.end(), kEnd);
    if (end == lines.end()) break;
    // Searching backwards from the end mark limits the loss when an earlier end mark is missing:
    // of begin, x, begin, y, end only the last three lines go, and x stays.
    auto begin = std::find(std::make_reverse_iterator(end), lines.rend(), kBegin);
    if (begin == lines.rend()) {
      lines.erase(end);  // a stray end mark
      continue;
    }
    // base() points one past the line found, so prev gives the begin mark itself; next takes the
    // end mark along. Each round removes an end mark, so the loop ends.
    lines.erase(std::prev(begin.base()), std::next(end));
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

bool hasBlock(const std::string& text) {
  const std::string begin = kBegin + "\n";
  return text.find(begin) != std::string::npos && text.find(kEnd) != std::string::npos;
}

// Puts `block` (marked) at the end of the file, replacing an earlier one. A file that
// does not exist yet starts with `header`.
std::optional<std::string> putBlock(const fs::path& path, const std::string& block, const std::string& header,
                                    Manifest& m) {
  const fs::path file = realFile(path);
  if (auto e = makeDirs(file.parent_path(), m)) return e;
  std::string text;
  std::error_code ec;
  const bool existed = fs::exists(file, ec);
  if (auto e = readFile(file, text)) return e;
  // Old blocks go first, so repeated installations leave one block and do not pile up.
  text = existed ? withoutBlocks(text) : header;
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += kBegin + "\n" + block + kEnd + "\n";
  if (auto e = writeFile(file, text)) return e;
  // Only a file that was not there is recorded; one the user already had must not be deleted by
  // takeBlock.
  if (!existed) m.addFile(file);
  return std::nullopt;
}

// Takes the marked blocks out; a file the installation created goes when nothing but
// what it wrote is left.
std::optional<std::string> takeBlock(const fs::path& path, const std::string& header, const Manifest& m) {
  const fs::path file = realFile(path);
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  std::string text;
  if (auto e = readFile(file, text)) return e;
  // A lone end mark is still cleaned up; with no end mark the file is not rewritten at all.
  if (!hasBlock(text) && text.find(kEnd) == std::string::npos) return std::nullopt;
  const std::string rest = withoutBlocks(text);
  // A default.pa that holds only the .include line again is deleted if the installation created
  // it. With one line added by the user it is kept and merely loses the block.
  if (m.created(file) && (rest.empty() || rest == header)) {
    fs::remove(file, ec);
    return ec ? std::optional<std::string>("removing " + file.string() + ": " + errorText(ec)) : std::nullopt;
  }
  return writeFile(file, rest);
}

}  // namespace

std::optional<fs::path> MicDeviceInstaller::bundledPluginBeside(const fs::path& executableDir) {
  if (executableDir.empty()) return std::nullopt;
  // Looks beside the executable first, then in the sibling lib folder: for /usr/bin that is
  // /usr/lib/brol-vurn.
  for (const fs::path& folder : {executableDir, executableDir.parent_path() / "lib" / "brol-vurn"}) {
    const fs::path plugin = folder / MicHelper::pluginFileName;
    std::error_code ec;
    if (fs::is_regular_file(plugin, ec)) return plugin;
  }
  return std::nullopt;
}

MicDeviceInstaller::Environment MicDeviceInstaller::systemEnvironment() {
  Environment env;
  env.dataHome = XdgDirs::dataHome();
  env.configHome = XdgDirs::configHome();
  env.bundledPlugin = bundledPluginBeside(XdgDirs::executableDir());
  env.processes = std::make_shared<SystemProcessRunner>();
  return env;
}

MicDeviceInstaller::MicDeviceInstaller(Environment env)
    : env_(std::move(env)), paths_(MicHelper::paths(env_.dataHome, env_.configHome)) {}

// As elsewhere here, a returned value is the error and none is success. `out` is written only on
// success.
std::optional<std::string> MicDeviceInstaller::pactl(const std::vector<std::string>& args, std::string* out) {
  if (!env_.processes) return "no program runner";
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = env_.processes->run(argv, env_.processLimit);
  if (!r) return r.error();
  if (r->exitCode != 0) return programWords(*r, "pactl");
  if (out) *out = std::move(r->out);
  return std::nullopt;
}

MicDeviceInstaller::SoundServer MicDeviceInstaller::soundServer() {
  std::string info;
  // Any failure of pactl counts as unreachable, also when the program cannot be run.
  if (pactl({"info"}, &info)) return SoundServer::Unreachable;
  std::istringstream lines(info);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Server Name:", 0) != 0) continue;
    // PipeWire's pulse server names itself as PulseAudio running on PipeWire, so the line is
    // searched for the second name.
    return line.find("PipeWire") != std::string::npos ? SoundServer::PipeWire : SoundServer::PulseAudio;
  }
  return SoundServer::PulseAudio;
}

std::optional<std::string> MicDeviceInstaller::waitForSource(bool listed, const std::string& words) {
  const auto deadline = std::chrono::steady_clock::now() + env_.sourceWait;
  for (;;) {
    std::string sources;
    if (auto e = pactl({"list", "short", "sources"}, &sources)) return e;
    if (listsSource(sources) == listed) return std::nullopt;
    // The words are returned even when empty: an optional holding an empty string still means
    // failure, and failure() then leaves out the colon. The list is checked at least once,
    // whatever the wait.
    if (std::chrono::steady_clock::now() >= deadline) return words;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::optional<std::string> MicDeviceInstaller::loadSource(SoundServer server) {
  std::string sources;
  if (auto e = pactl({"list", "short", "sources"}, &sources)) return e;
  // A source already listed is left alone, so installing again does not add a second one.
  if (listsSource(sources)) return std::nullopt;
  // The inner quotes are for the server's parser, not for a shell, and must stay although the
  // arguments are passed separately.
  if (server == SoundServer::PulseAudio)
    return pactl({"load-module", kSourceModule, "device=" + std::string(MicHelper::alsaDevice), "tsched=0",
                  "source_name=" + std::string(MicHelper::sourceName),
                  "source_properties='device.description=\"" + std::string(MicHelper::deviceDescription) + "\"'"});
  // PipeWire's pulse server has no module for an ALSA source: the node is made in
  // PipeWire itself. pw-cli leaves it to the server to say what went wrong (in its
  // log), so the source is looked for until it is listed.
  if (!env_.processes) return "no program runner";
  auto r = env_.processes->run({"pw-cli", "create-node", "adapter", pipewireNodeArguments()}, env_.processLimit);
  if (!r) return r.error();
  if (r->exitCode != 0) return programWords(*r, "pw-cli");
  return waitForSource(true, programWords(*r, "pw-cli"));
}

std::optional<std::string> MicDeviceInstaller::unloadPipeWireSource() {
  if (!env_.processes) return "no program runner";
  std::string words;
  // More than one node may carry the name, so destroying repeats until the source is no longer
  // listed. The limit of 8 keeps a slow or stuck list from looping forever; waitForSource then
  // gives it the remaining time.
  for (int node = 0; node < 8; ++node) {
    std::string sources;
    if (auto e = pactl({"list", "short", "sources"}, &sources)) return e;
    if (!listsSource(sources)) return std::nullopt;
    auto r = env_.processes->run({"pw-cli", "destroy", std::string(MicHelper::sourceName)}, env_.processLimit);
    if (!r) return r.error();
    words = programWords(*r, "pw-cli");
    if (r->exitCode != 0) return words;
  }
  return waitForSource(false, words);
}

std::optional<std::string> MicDeviceInstaller::install() {
  if (!env_.bundledPlugin) return "driver not bundled with this build";
  if (!plainPath(paths_.pluginDir) || !plainPath(paths_.asoundrc))
    return std::string("installing failed: a folder name holds a line break");
  // Starts from the earlier record. On a second installation the files already exist, and with an
  // empty manifest they would no longer count as created here.
  Manifest m = Manifest::load(paths_.manifest);
  // Nothing is rolled back on failure: what was done so far is recorded, so that uninstall can
  // remove it or a new attempt can continue.
  auto step = [&](std::string_view what, std::optional<std::string> error) -> std::optional<std::string> {
    saveManifest(paths_.manifest, m);
    if (!error) return std::nullopt;
    return failure(what, std::move(error));
  };

  // 1. The plug-in.
  if (auto e = makeDirs(paths_.pluginDir, m)) return step("copying the plug-in", e);
  {
    std::error_code ec;
    // Copied under another name and renamed, so programs that have the old plug-in loaded keep
    // their file; overwriting it in place would change code they are running.
    const fs::path tmp = paths_.pluginDir / ("." + std::string(MicHelper::pluginFileName) + ".new");
    fs::copy_file(*env_.bundledPlugin, tmp, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::permissions(tmp, fs::perms(0644), ec);
    if (!ec) fs::rename(tmp, paths_.installedDriverPath, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      return step("copying the plug-in", errorText(ec));
    }
    m.addFile(paths_.installedDriverPath);
  }

  // 2. The ALSA device.
  auto quoted = alsaQuoted(paths_.installedDriverPath.string());
  if (!quoted) return step("writing the ALSA configuration", std::string("the plug-in's path cannot be written there"));
  // Comes after the plug-in, so the configuration does not name a library that is not there yet.
  // uninstall goes the other way round.
  if (auto e = putBlock(paths_.asoundrc, MicHelper::alsaConfig(*quoted), "", m)) return step("writing the ALSA configuration", e);
  // Saved before the sound server's programs are run, which may take a while, so an interruption
  // there loses no record.
  saveManifest(paths_.manifest, m);

  // 3. The sound server's source, for its next start and at once.
  const SoundServer server = soundServer();
  switch (server) {
    // No error: the ALSA device works without a sound server. Nothing is written for one, as its
    // kind is unknown.
    case SoundServer::Unreachable:
      break;
    case SoundServer::PipeWire: {
      if (auto e = makeDirs(paths_.pipewireDropIn.parent_path(), m)) return step("writing the PipeWire configuration", e);
      // This file belongs wholly to the installation, so it is overwritten without marks.
      if (auto e = writeFile(paths_.pipewireDropIn, pipewireDropIn())) return step("writing the PipeWire configuration", e);
      m.addFile(paths_.pipewireDropIn);
      break;
    }
    case SoundServer::PulseAudio: {
      if (auto e = putBlock(paths_.pulseDefaultPa, pulseBlock(), kSystemDefaultPa + "\n", m))
        return step("writing the PulseAudio configuration", e);
      break;
    }
  }
  // Loading comes last: if it fails, the device and the configuration for the server's next start
  // are already in place, which is what the UI text for this step tells the user.
  if (server != SoundServer::Unreachable) {
    if (auto e = loadSource(server)) return step(kSourceStep, e);
  }
  // Here a manifest that cannot be written makes the installation fail; the earlier saves ignore
  // their result.
  return step("recording the installation", saveManifest(paths_.manifest, m));
}

std::optional<std::string> MicDeviceInstaller::uninstall() {
  const Manifest m = Manifest::load(paths_.manifest);
  std::optional<std::string> firstError;
  auto note = [&](std::string_view what, std::optional<std::string> e) {
    if (e && !firstError) firstError = failure(what, std::move(e));
  };

  // The sound server's source.
  std::string modules;
  // When the modules cannot be listed there is nothing to unload, and the files are still removed
  // below.
  if (!pactl({"list", "short", "modules"}, &modules)) {
    std::istringstream lines(modules);
    // The space ends the name: "device=mic " does not match "device=mic2 ". The arguments get one
    // appended for the case that the device comes last.
    const std::string device = "device=" + std::string(MicHelper::alsaDevice) + " ";
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string id, module;
      std::getline(fields, id, '\t');
      std::getline(fields, module, '\t');
      std::string args;
      std::getline(fields, args);
      // Matching by device finds the module whether default.pa or loadSource loaded it.
      if (module != kSourceModule || (args + " ").find(device) == std::string::npos) continue;
      note(kSourceRemovalStep, pactl({"unload-module", id}));
    }
  }
  // On PipeWire the source is a node of its own and not in the module list, so it is removed
  // separately.
  if (soundServer() == SoundServer::PipeWire) note(kSourceRemovalStep, unloadPipeWireSource());
  // Both servers' files are cleaned whichever runs now, as the user may have changed servers since
  // installing.
  note("removing the PulseAudio configuration", takeBlock(paths_.pulseDefaultPa, kSystemDefaultPa + "\n", m));
  std::error_code ec;
  // remove also returns false when the file is already gone; only a set error code counts as
  // failure.
  if (fs::exists(paths_.pipewireDropIn, ec) && !fs::remove(paths_.pipewireDropIn, ec) && ec)
    note("removing the PipeWire configuration", errorText(ec));

  // The ALSA device and the plug-in.
  note("removing the ALSA configuration", takeBlock(paths_.asoundrc, "", m));
  if (fs::exists(paths_.installedDriverPath, ec) && !fs::remove(paths_.installedDriverPath, ec) && ec)
    note("removing the plug-in", errorText(ec));
  // Goes before the folders, since one that still held it would not be empty.
  fs::remove(paths_.manifest, ec);

  // Folders the installation made, when nothing else has moved in.
  for (auto it = m.dirs.rbegin(); it != m.dirs.rend(); ++it) {
    std::error_code ignored;
    if (fs::is_directory(*it, ignored) && fs::is_empty(*it, ignored)) fs::remove(*it, ignored);
  }
  return firstError;
}

// Needs both the plug-in and its ALSA block; the sound server is not asked, so a device it did not
// list still counts as installed. An unreadable configuration counts as not installed.
bool MicDeviceInstaller::installed() const {
  std::error_code ec;
  if (!fs::is_regular_file(paths_.installedDriverPath, ec)) return false;
  std::string text;
  if (readFile(realFile(paths_.asoundrc), text)) return false;
  return hasBlock(text);
}
