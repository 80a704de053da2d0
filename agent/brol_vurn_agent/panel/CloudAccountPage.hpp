#pragma once
// The cloud account page: sign in or register, recover a forgotten password by an
// e-mailed code, and, signed in, change the password, bind and verify an e-mail, publish
// this machine again and sign out. The account work is the state's; the page keeps what
// was typed, picks the form and shows the state's status line.
#include <memory>

#include "panel/PageSupport.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class SegmentedControl;
class ElidedLabel;

// What the account page keeps between its visits: the panel holds it for as long as the
// panel lives and hands it to each page it builds. Answers that arrive after the page was
// left still write it.
struct CloudFormState {
  enum class Form { signIn, registerAccount, forgot, changePassword, bindEmail };
  Form form = Form::signIn;
  QString user, pass, email, code, newPass, curPass;
  bool codeSent = false;
};

class CloudAccountPage : public PanelPart {
  Q_OBJECT
 public:
  using CloudForm = CloudFormState::Form;

  // Without `input` the page keeps what was typed for its own life only.
  CloudAccountPage(AgentState& state, const PanelServices& services, std::shared_ptr<CloudFormState> input = nullptr,
                   QWidget* parent = nullptr);
  // Refreshes the account (e-mail and whether it is verified).
  void panelAppeared() override;
  // Back to the landing content; the form returns to sign-in and typed passwords and
  // codes are dropped (the user name and e-mail stay).
  void closeCloudPage();

  CloudForm form() const { return in_->form; }
  void setForm(CloudForm form);
  bool codeSent() const { return in_->codeSent; }
  // The form on screen.
  QWidget* shownForm() const;

 private:
  void refresh();
  QLineEdit* bound(QLineEdit* edit, QString& value);
  QLabel* statusLine(bool signedInStyle);
  // What an answer arriving later writes (the page may be gone by then).
  std::weak_ptr<CloudFormState> kept() const { return in_; }

  AgentState& state_;
  PanelServices services_;
  std::shared_ptr<CloudFormState> in_;
  std::vector<std::pair<QLineEdit*, QString*>> fields_;
  std::vector<QLabel*> statusLabels_;

  QWidget* auth_;
  SegmentedControl* authPicker_;
  QWidget* signInHint_;
  QWidget* registerEmail_;
  QPushButton* forgotButton_;
  QPushButton* authSubmit_;

  QWidget* forgotForm_;
  QPushButton* forgotSend_;
  QWidget* forgotCode_;
  QPushButton* resetSubmit_;

  QWidget* changeForm_;
  QPushButton* changeSubmit_;

  QWidget* bindForm_;
  QLabel* bindTitle_;
  QPushButton* bindSend_;
  QWidget* bindCode_;
  QPushButton* verifySubmit_;

  QWidget* signedIn_;
  QLabel* userLabel_;
  ElidedLabel* emailLabel_;
  QLabel* verifiedBadge_;
  QPushButton* emailButton_;
  QPushButton* verifyButton_;
};
