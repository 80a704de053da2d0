#pragma once
// Questions to the user: a message, an informative text and buttons in the documents'
// order. The answer (the chosen button's index, 0 = first) arrives through the
// completion, on the main thread, whenever the user gives it. Texts from the network
// inside them are shown as plain text.
#include <QString>
#include <QStringList>
#include <functional>

class Alerts {
 public:
  struct Question {
    QString message;
    QString informativeText;
    QStringList buttons;
    // Asked of a user who did nothing here for it (a viewer asks to connect), maybe while
    // working in another program: it stands alone, not over a window of this
    // application, so that answering it leaves in front what was in front.
    bool unprompted = false;
  };
  virtual ~Alerts() = default;
  // Brings the application to the front and asks.
  virtual void ask(const Question& question, std::function<void(int button)> done) = 0;
};
