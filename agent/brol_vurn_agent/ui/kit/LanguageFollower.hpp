#pragma once
// Keeps a window or sheet that is built once in the UI language of the moment: on every
// language change (the QEvent::LanguageChange the application hands to each window),
// `refresh`, when given, sets again the texts its owner composes, then every text in the
// widget tree that is a looked-up text is looked up again (relookedUp): label and button
// texts, tool tips, accessible names, placeholders, window titles, combo box items and
// the widgets' actions. Texts that are not in the string table (names, paths, what the
// user typed) stay as they are; the fields' contents are never touched.
//
// Main thread only.
#include <functional>

class QWidget;

void followLanguageChanges(QWidget* root, std::function<void()> refresh = {});

// The look-up again of every text in `root` and the widgets in it, as above.
void relookUpTexts(QWidget* root);
