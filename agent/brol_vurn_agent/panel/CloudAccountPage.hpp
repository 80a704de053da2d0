#pragma once
// The cloud account page: sign in or register, recover a forgotten password by an
// e-mailed code, and, signed in, change the password, bind and verify an e-mail, publish
// this machine again and sign out. The account work is the state's; the page keeps what
// was typed, picks the form and shows the state's status line.
#include "panel/PageSupport.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class SegmentedControl;
class ElidedLabel;

class CloudAccountPage : public PanelPart {
  Q_OBJECT
 public:
  enum class CloudForm { signIn, registerAccount, forgot, changePassword, bindEmail };

  CloudAccountPage(AgentState& state, const PanelServices& services, QWidget* parent = nullptr);
  // Refreshes the account (e-mail and whether it is verified).
  void panelAppeared() override;
  // Back to the landing content; the form returns to sign-in and typed passwords and
  // codes are dropped (the user name and e-mail stay).
  void closeCloudPage();

  CloudForm form() const { return form_; }
  void setForm(CloudForm form);
  bool codeSent() const { return codeSent_; }
  // The form on screen.
  QWidget* shownForm() const;

 private:
  void refresh();
  QLineEdit* bound(QLineEdit* edit, QString& value);
  QLabel* statusLine(bool signedInStyle);

  AgentState& state_;
  PanelServices services_;
  CloudForm form_ = CloudForm::signIn;
  QString user_, pass_, email_, code_, newPass_, curPass_;
  bool codeSent_ = false;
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
