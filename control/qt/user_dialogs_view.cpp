#include "control/qt/user_dialogs_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace control {

namespace {

using C = UserInfoDialog;

QString Text(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

QLineEdit* UserInfoDialogView::Field(UserInfoDialog::Control c, bool masked) {
  auto* edit = new QLineEdit(Text(model_.text(c)), this);
  edit->setMaxLength(static_cast<int>(UserInfoDialog::MaxLength(c)));
  if (masked) edit->setEchoMode(QLineEdit::Password);
  widgets_[c] = edit;
  connect(edit, &QLineEdit::textEdited, this,
          [this, c](const QString& text) { model_.SetText(c, text.toStdString()); });
  return edit;
}

QCheckBox* UserInfoDialogView::Box(UserInfoDialog::Control c, const char* text) {
  auto* box = new QCheckBox(text, this);
  box->setChecked(model_.checked(c));
  widgets_[c] = box;
  connect(box, &QCheckBox::toggled, this, [this, c](bool on) {
    model_.SetChecked(c, on);
    Sync();
  });
  return box;
}

UserInfoDialogView::UserInfoDialogView(UserInfoDialog& model, QWidget* parent)
    : QDialog(parent), model_(model) {
  setObjectName("userInfoDialog");
  setWindowTitle("Edit User");
  auto* grid = new QGridLayout;
  int row = 0;
  auto labelled = [&](C::Control c, const char* label, QWidget* field) {
    labels_[c] = new QLabel(label, this);
    grid->addWidget(labels_[c], row, 0);
    grid->addWidget(field, row++, 1, 1, 2);
  };
  labelled(C::kUserName, "User Name:", Field(C::kUserName));
  labelled(C::kPassword, "Password:", Field(C::kPassword, /*masked=*/true));
  labelled(C::kFullName, "Full Name:", Field(C::kFullName));
  grid->addWidget(Box(C::kWebLogin, "Enable Web Login for this user"), row++, 0, 1, 3);
  auto* menu = new QComboBox(this);
  for (const std::string& entry : UserInfoDialog::WebMenuEntries()) menu->addItem(Text(entry));
  menu->setCurrentIndex(model_.web_menu_index());
  widgets_[C::kWebMenu] = menu;
  connect(menu, &QComboBox::currentIndexChanged, this,
          [this](int index) { model_.SelectWebMenu(index); });
  labelled(C::kWebMenu, "Web Menu Options:", menu);
  grid->addWidget(Box(C::kSmppLogin, "Enable SMPP Login for this user"), row++, 0, 1, 3);
  grid->addWidget(Box(C::kRoute, "Route received messages to user via SMPP"), row++, 0, 1, 3);
  labelled(C::kRouteAddresses, "Recipient address(es) to route to this user:",
           Field(C::kRouteAddresses));
  grid->addWidget(Box(C::kSpeedLimit, "Limit speed of receiving messages for this account"), row++,
                  0, 1, 3);
  labelled(C::kSpeed, "# Messages/# Seconds:", Field(C::kSpeed));
  grid->addWidget(Box(C::kSmtpLogin, "Enable SMTP Login for this user"), row++, 0, 1, 3);
  grid->addWidget(Box(C::kUseDefault, "Use Default Message Sending Limits for this user"), row++, 0,
                  1, 3);
  labels_[C::kDayLimit] = new QLabel("Max messages per day:", this);
  today_ = new QLabel(Text(model_.today_text()), this);
  grid->addWidget(labels_[C::kDayLimit], row, 0);
  grid->addWidget(Field(C::kDayLimit), row, 1);
  grid->addWidget(today_, row++, 2);
  labels_[C::kMonthLimit] = new QLabel("Max messages per month:", this);
  month_ = new QLabel(Text(model_.month_text()), this);
  grid->addWidget(labels_[C::kMonthLimit], row, 0);
  grid->addWidget(Field(C::kMonthLimit), row, 1);
  grid->addWidget(month_, row++, 2);
  balance_ = new QLabel(Text(model_.balance_text()), this);
  balance_->setObjectName("balance");
  grid->addWidget(Box(C::kCredit, "Enable Credit Balance"), row, 0, 1, 2);
  grid->addWidget(balance_, row++, 2);
  labelled(C::kCreditsToAdd, "Credits to add:", Field(C::kCreditsToAdd));
  labelled(C::kAllowedIp, "Restrict to IP Address(es):", Field(C::kAllowedIp));
  labelled(C::kForcedSender, "Forced Sender Address:", Field(C::kForcedSender));

  static const char* const kNames[C::kControlCount] = {
      "userName",  "password",   "fullName",   "webLogin",  "webMenu",     "smppLogin",
      "smtpLogin", "route",      "routeAddresses", "speedLimit", "speed",   "useDefault",
      "dayLimit",  "monthLimit", "credit",     "creditsToAdd", "allowedIp", "forcedSender"};
  for (int c = 0; c < C::kControlCount; ++c) widgets_[c]->setObjectName(kNames[c]);

  auto* top = new QVBoxLayout(this);
  top->addLayout(grid);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  top->addWidget(buttons);
  Sync();
}

void UserInfoDialogView::Sync() {
  for (int i = 0; i < C::kControlCount; ++i) {
    const auto c = static_cast<C::Control>(i);
    const bool on = model_.enabled(c);
    widgets_[c]->setEnabled(on);
    if (labels_[c]) labels_[c]->setEnabled(on);
    if (auto* box = qobject_cast<QCheckBox*>(widgets_[c]); box && box->isChecked() != model_.checked(c)) {
      const QSignalBlocker block(box);
      box->setChecked(model_.checked(c));
    }
  }
  balance_->setEnabled(model_.enabled(C::kCreditsToAdd));
}

void UserInfoDialogView::accept() {
  if (!model_.Ok(&record_, ProgramPrompter())) {
    widgets_[C::kUserName]->setFocus();
    return;
  }
  QDialog::accept();
}

bool ShowUserInfoDialog(QWidget* parent, SMSUserRecord& record, UserStoreHandle* store) {
  UserInfoDialog model(record, store);
  UserInfoDialogView view(model, parent);
  if (view.exec() != QDialog::Accepted) return false;
  record = view.record();
  return true;
}

UserStatsDialogView::UserStatsDialogView(const std::string& user, QWidget* parent)
    : QDialog(parent) {
  setObjectName("userStatsDialog");
  setWindowTitle("Statistics");
  auto* layout = new QVBoxLayout(this);
  list_ = new QListWidget(this);
  list_->setObjectName("statisticsList");
  for (const std::string& line : UserStatsLines(user)) list_->addItem(Text(line));
  if (list_->count() > 0) list_->setCurrentRow(list_->count() - 1);
  layout->addWidget(list_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  resize(380, 320);
}

void ShowUserStatsDialog(QWidget* parent, const std::string& user) {
  UserStatsDialogView dialog(user, parent);
  dialog.exec();
}

}  // namespace control
