// Renders the screenshots of docs/screenshots from demo fixtures.
//
//   brol-vurn-screenshots OUTDIR
//       offscreen, in the fixed test environment: the windows and sheets as PNG files.
//   brol-vurn-screenshots --grab-window WINDOW-ID FILE
//       on the X display of $DISPLAY: one X window as it is on screen (the docked tray
//       icon, for instance).
//   brol-vurn-screenshots --grab-wayland-screen FILE
//       on the GNOME Wayland session of $DBUS_SESSION_BUS_ADDRESS: its first monitor as
//       the compositor's screen cast shows it (the pointer left out).
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSet>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include <QMessageBox>

#include "KitGallery.hpp"
#include "PanelShots.hpp"
#include "ShareShots.hpp"
#include "RemotesShots.hpp"
#include "ViewerShots.hpp"
#include "TerminalShots.hpp"
#include "QtTestEnvironment.hpp"
#include "app/AppDelegate.hpp"
#include "ui/Localization.hpp"
#include "ui/MessageBoxAlerts.hpp"
#include "viewer/ViewerWorkers.hpp"
#include "platform/wayland/mutter/MutterSession.hpp"
#include "platform/pipewire/PipeWireScreenGrabber.hpp"

namespace {

// Returns 2 so that main can pass it on as the exit status: 2 means the arguments could not be
// used, 1 that a grab or a render failed. grabWindow also ends here, for a window id it cannot
// parse or a display without a screen.
int usage() {
  std::fprintf(stderr, "usage: brol-vurn-screenshots OUTDIR\n       brol-vurn-screenshots --grab-window WINDOW-ID FILE\n"
               "       brol-vurn-screenshots --grab-wayland-screen FILE\n");
  return 2;
}

// Takes a null image as a failure just like a file that cannot be written, so callers hand over
// whatever they grabbed without testing it first. Paths go to stdout and errors to stderr, which
// leaves stdout as a plain list of the files written.
bool save(const QImage& image, const QString& path) {
  if (image.isNull() || !image.save(path, "PNG")) {
    std::fprintf(stderr, "brol-vurn-screenshots: cannot write %s\n", qUtf8Printable(path));
    return false;
  }
  std::printf("%s\n", qUtf8Printable(path));
  return true;
}

// QApplication keeps a reference to argc and reads argv for as long as it lives, so both are
// static here. They hold only the program's name, which keeps Qt from interpreting the tool's own
// options.
int grabWindow(const char* idText, const char* file) {
  static int argc = 1;
  static char name[] = "brol-vurn-screenshots";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  // The platform plugin is chosen while this object is constructed, so QT_QPA_PLATFORM has to be
  // set before it. The overwrite flag 1 replaces a value that came with the environment, such as
  // offscreen.
  QApplication app(argc, argv);
  bool ok = false;
  // Base 0 lets the prefix decide: 0x1a is read as hexadecimal 26 and 26 as decimal. Text that is
  // no number leaves ok false.
  const WId id = QString::fromLatin1(idText).toULongLong(&ok, 0);
  if (!ok || !app.primaryScreen()) return usage();
  // A window that cannot be grabbed gives a null pixmap and so a null image, which save reports;
  // the exit status is then 1.
  return save(app.primaryScreen()->grabWindow(id).toImage(), QString::fromLocal8Bit(file)) ? 0 : 1;
}

// The first-run question as the application asks it, in a UI language.
QWidget* firstRunQuestion(std::optional<AgentLang> lang) {
  setCurrentAgentLang(lang);
  const QSet<QWidget*> before(QApplication::topLevelWidgets().cbegin(), QApplication::topLevelWidgets().cend());
  MessageBoxAlerts().ask(AppDelegate::firstRunQuestion(true), [](int) {});
  for (QWidget* w : QApplication::topLevelWidgets())
    if (!before.contains(w) && qobject_cast<QMessageBox*>(w)) return w;
  // Without a new message box the caller gets null, and renderAll reports the file as having
  // nothing to render and goes on with the next one.
  return nullptr;
}

// Builds, shows, grabs and destroys one widget after another. A shot that fails is reported and
// the rest are still rendered; the failure shows only in the exit status, so the folder may hold
// most of the pictures after a return of 1.
int renderAll(const QString& outDir) {
  // Widgets can only be created once the application object exists, so this comes before the first
  // maker runs.
  qtTestApp();
  // A directory that already exists counts as success, and missing parents are created, so the
  // tool can be run again into the same folder.
  if (!QDir().mkpath(outDir)) {
    std::fprintf(stderr, "brol-vurn-screenshots: cannot create %s\n", qUtf8Printable(outDir));
    return 1;
  }
  // A file name with the function that builds its widget. The building is deferred because makers
  // such as firstRunQuestion set the UI language for the whole process: widgets made ahead of time
  // would be grabbed while the language of a later row is set.
  struct Shot {
    const char* file;
    std::function<QWidget*()> make;
  };
  // std::nullopt selects the Chinese source texts, hence the zh names. Rows run from top to
  // bottom, and some makers keep demo state for the whole run (demo() in ShareShots.cpp,
  // terminalDemo() in TerminalShots.cpp), so moving a row can change what a later picture shows.
  const std::vector<Shot> shots = {
      {"kit-gallery.png", [] { return makeKitGallery(); }},
      {"first-run-en.png", [] { return firstRunQuestion(AgentLang::en); }},
      {"first-run-zh.png", [] { return firstRunQuestion(std::nullopt); }},
      {"host-page-en.png", [] { return makeHostPageShot(AgentLang::en); }},
      {"host-page-zh.png", [] { return makeHostPageShot(std::nullopt); }},
      {"host-page-microphone-en.png", [] { return makeMicSourceShot(AgentLang::en); }},
      {"host-page-microphone-zh.png", [] { return makeMicSourceShot(std::nullopt); }},
      {"host-page-relay-down-en.png", [] { return makeRelayDownHostPageShot(AgentLang::en); }},
      {"host-page-relay-down-zh.png", [] { return makeRelayDownHostPageShot(std::nullopt); }},
      {"menu-bar-panel-en.png", [] { return makeMenuBarShot(AgentLang::en); }},
      {"menu-bar-panel-zh.png", [] { return makeMenuBarShot(std::nullopt); }},
      {"host-page-failed-en.png", [] { return makeFailedHostPageShot(AgentLang::en); }},
      {"host-page-failed-zh.png", [] { return makeFailedHostPageShot(std::nullopt); }},
      {"menu-bar-panel-failed-en.png", [] { return makeFailedMenuBarShot(AgentLang::en); }},
      {"menu-bar-panel-failed-zh.png", [] { return makeFailedMenuBarShot(std::nullopt); }},
      {"owner-check-en.png", [] { return makeOwnerPasswordShot(AgentLang::en); }},
      {"owner-check-zh.png", [] { return makeOwnerPasswordShot(std::nullopt); }},
      {"main-window-home-en.png", [] { return makeMainWindowShot(AgentLang::en, "home"); }},
      {"main-window-home-zh.png", [] { return makeMainWindowShot(std::nullopt, "home"); }},
      {"main-window-home-fr.png", [] { return makeMainWindowShot(AgentLang::fr, "home"); }},
      {"main-window-home-ja.png", [] { return makeMainWindowShot(AgentLang::ja, "home"); }},
      {"main-window-account-en.png", [] { return makeMainWindowShot(AgentLang::en, "account"); }},
      {"main-window-account-zh.png", [] { return makeMainWindowShot(std::nullopt, "account"); }},
      {"main-window-account-signed-in-en.png", [] { return makeSignedInAccountShot(AgentLang::en); }},
      {"main-window-account-signed-in-zh.png", [] { return makeSignedInAccountShot(std::nullopt); }},
      {"main-window-about-en.png", [] { return makeMainWindowShot(AgentLang::en, "about"); }},
      {"main-window-about-zh.png", [] { return makeMainWindowShot(std::nullopt, "about"); }},
      {"share-list-en.png", [] { return makeShareListShot(AgentLang::en); }},
      {"share-form-en.png", [] { return makeShareFormShot(AgentLang::en); }},
      {"share-created-en.png", [] { return makeShareCreatedShot(AgentLang::en); }},
      {"booking-sheet-en.png", [] { return makeBookingShot(AgentLang::en); }},
      {"remote-desktops-en.png", [] { return makeRemotesShot(RemotesShot::list, AgentLang::en); }},
      {"remote-desktops-zh.png", [] { return makeRemotesShot(RemotesShot::list, std::nullopt); }},
      {"remote-desktops-empty-en.png", [] { return makeRemotesShot(RemotesShot::empty, AgentLang::en); }},
      {"remote-desktops-empty-zh.png", [] { return makeRemotesShot(RemotesShot::empty, std::nullopt); }},
      {"remote-desktops-signed-out-en.png", [] { return makeRemotesShot(RemotesShot::signedOut, AgentLang::en); }},
      {"remote-desktops-signed-out-zh.png", [] { return makeRemotesShot(RemotesShot::signedOut, std::nullopt); }},
      {"viewer-window-en.png", [] { return makeViewerShot(AgentLang::en, ViewerShot::live); }},
      {"viewer-window-zh.png", [] { return makeViewerShot(std::nullopt, ViewerShot::live); }},
      {"viewer-ended-en.png", [] { return makeViewerShot(AgentLang::en, ViewerShot::ended); }},
      {"viewer-ended-zh.png", [] { return makeViewerShot(std::nullopt, ViewerShot::ended); }},
      {"viewer-key-en.png", [] { return makeViewerShot(AgentLang::en, ViewerShot::keyPrompt); }},
      {"viewer-key-zh.png", [] { return makeViewerShot(std::nullopt, ViewerShot::keyPrompt); }},
      {"viewer-key-refused-en.png", [] { return makeViewerShot(AgentLang::en, ViewerShot::keyRefused); }},
      {"viewer-key-refused-zh.png", [] { return makeViewerShot(std::nullopt, ViewerShot::keyRefused); }},
      {"viewer-approval-en.png", [] { return makeViewerShot(AgentLang::en, ViewerShot::approval); }},
      {"viewer-approval-zh.png", [] { return makeViewerShot(std::nullopt, ViewerShot::approval); }},
      {"viewer-not-typed-en.png", [] { return makeViewerShot(AgentLang::en, ViewerShot::textNotTyped); }},
      {"viewer-not-typed-zh.png", [] { return makeViewerShot(std::nullopt, ViewerShot::textNotTyped); }},
      {"viewer-failed-en.png", [] { return makeViewerShot(AgentLang::en, ViewerShot::failed); }},
      {"viewer-failed-zh.png", [] { return makeViewerShot(std::nullopt, ViewerShot::failed); }},
      {"viewer-failed-details-en.png", [] { return makeViewerShot(AgentLang::en, ViewerShot::failedDetails); }},
      {"viewer-failed-details-zh.png", [] { return makeViewerShot(std::nullopt, ViewerShot::failedDetails); }},
      {"new-connection-en.png", [] { return makeNewConnectionShot(AgentLang::en); }},
      {"new-connection-zh.png", [] { return makeNewConnectionShot(std::nullopt); }},
      {"host-editor-key-en.png", [] { return makeKeyHostEditorShot(AgentLang::en); }},
      {"host-editor-key-zh.png", [] { return makeKeyHostEditorShot(std::nullopt); }},
      {"passphrase-prompt-en.png", [] { return makePassphraseShot(AgentLang::en); }},
      {"passphrase-prompt-zh.png", [] { return makePassphraseShot(std::nullopt); }},
  };
  bool ok = true;
  for (const Shot& shot : shots) {
    // The maker hands over ownership, and the widget is destroyed at the end of this iteration,
    // before the next one is built. A maker must therefore not return a widget that something else
    // deletes as well.
    std::unique_ptr<QWidget> w(shot.make());
    // makeSignedInAccountShot returns null when its sync does not finish, and firstRunQuestion
    // when no message box turns up.
    if (!w) {
      std::fprintf(stderr, "brol-vurn-screenshots: nothing to render for %s\n", shot.file);
      ok = false;
      continue;
    }
    // Some makers have already shown their widget to let it load its data; for those this call
    // changes nothing.
    w->show();
    // save stands to the left of && so that it runs even when ok is already false. With the
    // operands swapped, the first failure would keep every later file from being written.
    ok = save(grabWidget(*w), QDir(outDir).filePath(QString::fromLatin1(shot.file))) && ok;
  }
  // The viewer windows' threads end before the application does.
  ViewerWorkers::shared().finishAll();
  return ok ? 0 : 1;
}

}  // namespace

// Works without a QApplication: it goes from the display list to a screen cast session, a frame
// grabber and one frame, and stops at the first step that yields an error. The grabber is declared
// after the session and so is destroyed before it.
int grabWaylandScreen(const char* file) {
  // Returns the exit status 1, so each step can report its reason and leave in a single statement.
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "brol-vurn-screenshots: %s\n", why.c_str());
    return 1;
  };
  auto displays = mutterDisplays();
  if (!displays) return fail("no GNOME display list: " + displays.error());
  if (displays->displays.empty()) return fail("GNOME shows no monitor");
  // front() needs a list that is not empty, which the check above ensures. The reference points
  // into displays, which has to stay alive until the grab is done.
  const CaptureDisplay& display = displays->displays.front();
  auto session = MutterSession::open(display.name, false);
  if (!session) return fail("no screen cast: " + session.error());
  auto grabber = PipeWireScreenGrabber::open(MutterSession::streamOf(*session), display);
  if (!grabber) return fail("no frames: " + grabber.error());
  auto frame = (*grabber)->grab();
  if (!frame) return fail("no picture: " + frame.error());
  // This constructor wraps the frame's memory without copying it, so the frame must outlive the
  // picture. The stride is passed because rows may be padded beyond width * 4 bytes. Format_RGB32
  // ignores the fourth byte of a pixel, so whatever the frame holds there cannot make the picture
  // transparent.
  const QImage picture(frame->bgrx, frame->width, frame->height, frame->stride, QImage::Format_RGB32);
  // copy() gives the saved image pixels of its own, independent of the grabber's buffer.
  return save(picture.copy(), QString::fromLocal8Bit(file)) ? 0 : 1;
}

// The number of arguments is tested before argv is read, so no missing argument is touched. An
// option with the wrong number of arguments matches neither of the first two lines and ends in
// usage: "--grab-window 0x1a" without a file has argc 3, which the third line rejects. A lone
// argument starting with a dash, such as "--help", is refused too and never becomes an output
// directory.
int main(int argc, char** argv) {
  if (argc == 4 && QByteArray(argv[1]) == "--grab-window") return grabWindow(argv[2], argv[3]);
  if (argc == 3 && QByteArray(argv[1]) == "--grab-wayland-screen") return grabWaylandScreen(argv[2]);
  if (argc != 2 || argv[1][0] == '-') return usage();
  return renderAll(QString::fromLocal8Bit(argv[1]));
}
