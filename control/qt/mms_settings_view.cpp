#include "control/qt/mms_settings_view.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "control/model/modem_dialogs.h"
#include "control/model/prompter.h"
#include "quendal/ini_access.h"

namespace control {

namespace {

QString Q(const std::string& text) {
  return QString::fromStdString(text);
}

QComboBox* Combo(const char* name, const std::vector<std::string>& items, int selected,
                 QWidget* parent) {
  auto* combo = new QComboBox(parent);
  combo->setObjectName(name);
  for (const std::string& item : items) combo->addItem(Q(item));
  combo->setCurrentIndex(selected);
  return combo;
}

QLineEdit* Edit(const char* name, const std::string& value, QWidget* parent) {
  auto* edit = new QLineEdit(Q(value), parent);
  edit->setObjectName(name);
  edit->setMaxLength(static_cast<int>(MmsSettingsDialog::kValueSize - 1));
  return edit;
}

}  // namespace

MmsSettingsView::MmsSettingsView(MmsSettingsDialog& model, QWidget* parent)
    : QDialog(parent), model_(model) {
  setObjectName("mmsSettingsDialog");
  setWindowTitle("MMS Settings");
  auto* layout = new QVBoxLayout(this);
  auto* top = new QGridLayout;
  top->addWidget(new QLabel("MMS Server URL:", this), 0, 0);
  url_ = Edit("mmsUrl", model_.mms_url, this);
  top->addWidget(url_, 0, 1);
  layout->addLayout(top);

  auto* routing_box = new QGroupBox("Tolvex Routing for Recieved Messages:", this);
  auto* routing_grid = new QGridLayout(routing_box);
  routing_ = new QButtonGroup(this);
  const char* radios[] = {"Receive to MMS-IN Directory", "Route via MM7",
                          "Forward to E-Mail Address", "Route to Local User:"};
  const char* radio_names[] = {"routeMmsIn", "routeMm7", "routeEmail", "routeLocalUser"};
  for (int i = 0; i < 4; ++i) {
    auto* radio = new QRadioButton(radios[i], routing_box);
    radio->setObjectName(radio_names[i]);
    routing_->addButton(radio, i);
    routing_grid->addWidget(radio, i, 0);
  }
  routing_->button(static_cast<int>(model_.routing))->setChecked(true);
  routing_->button(static_cast<int>(MmsRouting::kMm7))->setEnabled(model_.mm7_radio_enabled());
  mm7_ = Combo("mm7Route", model_.mm7_routes(), model_.mm7_route, routing_box);
  email_ = Edit("email", model_.email, routing_box);
  local_user_ = Combo("localUser", model_.local_users(), model_.local_user, routing_box);
  routing_grid->addWidget(mm7_, 1, 1);
  routing_grid->addWidget(email_, 2, 1);
  routing_grid->addWidget(local_user_, 3, 1);
  layout->addWidget(routing_box);

  use_dial_ = new QCheckBox("Use Specific Network Connection (GPRS Modem)", this);
  use_dial_->setObjectName("useDial");
  use_dial_->setChecked(model_.use_dial);
  layout->addWidget(use_dial_);
  auto* group = new QGridLayout;
  int row = 0;
  auto label = [this, group, &row](const char* text) {
    auto* l = new QLabel(text, this);
    group->addWidget(l, row, 0);
    group_.push_back(l);
    return l;
  };
  label("Network Connection:");
  connection_ = Combo("connection", model_.connections(), model_.connection, this);
  group->addWidget(connection_, row++, 1);
  label("WAP Gateway IP Address:");
  wap_gateway_ = Edit("wapGateway", model_.wap_gateway, this);
  group->addWidget(wap_gateway_, row++, 1);
  auto* note = new QLabel(
      "If the GPRS network connection uses a modem configured for SMS use by DaviziVOV, please "
      "specify it below.",
      this);
  note->setWordWrap(true);
  group->addWidget(note, row++, 0, 1, 2);
  group_.push_back(note);
  label("Modem Used:");
  modem_ = Combo("modemUsed", model_.modems(), model_.modem, this);
  group->addWidget(modem_, row++, 1);
  apn_label_ = label("GPRS APN:");
  apn_ = Edit("apn", model_.apn, this);
  group->addWidget(apn_, row++, 1);
  label("Login Name:");
  login_ = Edit("apnLogin", model_.apn_login, this);
  group->addWidget(login_, row++, 1);
  label("Password:");
  password_ = Edit("apnPassword", model_.apn_password, this);
  password_->setEchoMode(QLineEdit::Password);
  group->addWidget(password_, row++, 1);
  test_ = new QPushButton("Test Connection", this);
  test_->setObjectName("testConnection");
  group->addWidget(test_, row++, 1, Qt::AlignRight);
  for (QWidget* w : std::initializer_list<QWidget*>{connection_, wap_gateway_, modem_, login_,
                                                    password_, test_})
    group_.push_back(w);
  layout->addLayout(group);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(buttons);
  EnableRouting();
  EnableGroup();

  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(routing_, &QButtonGroup::idClicked, this, [this] { EnableRouting(); });
  connect(use_dial_, &QCheckBox::toggled, this, [this] { EnableGroup(); });
  connect(connection_, QOverload<int>::of(&QComboBox::activated), this, [this](int index) {
    model_.apn_login = login_->text().toStdString();
    model_.apn_password = password_->text().toStdString();
    model_.ConnectionChosen(index);
    login_->setText(Q(model_.apn_login));
    password_->setText(Q(model_.apn_password));
    modem_->setCurrentIndex(model_.modem);
    EnableGroup();
  });
  connect(test_, &QPushButton::clicked, this, [this] { TestConnection(); });
}

void MmsSettingsView::EnableRouting() {
  model_.routing = static_cast<MmsRouting>(std::max(0, routing_->checkedId()));
  mm7_->setEnabled(model_.mm7_combo_enabled());
  email_->setEnabled(model_.email_enabled());
  local_user_->setEnabled(model_.local_user_enabled());
}

void MmsSettingsView::EnableGroup() {
  model_.use_dial = use_dial_->isChecked();
  model_.connection = connection_->currentIndex();
  use_dial_->setEnabled(model_.use_dial_enabled());
  const bool on = model_.connection_group_enabled();
  for (QWidget* w : group_) w->setEnabled(on);
  apn_->setEnabled(model_.apn_enabled());
  apn_label_->setEnabled(model_.apn_enabled());
}

void MmsSettingsView::Take() {
  model_.mms_url = url_->text().toStdString();
  model_.routing = static_cast<MmsRouting>(std::max(0, routing_->checkedId()));
  model_.mm7_route = mm7_->currentIndex();
  model_.email = email_->text().toStdString();
  model_.local_user = std::max(0, local_user_->currentIndex());
  model_.use_dial = use_dial_->isChecked();
  model_.connection = connection_->currentIndex();
  model_.wap_gateway = wap_gateway_->text().toStdString();
  model_.modem = modem_->currentIndex();
  model_.apn = apn_->text().toStdString();
  model_.apn_login = login_->text().toStdString();
  model_.apn_password = password_->text().toStdString();
}

void MmsSettingsView::FocusField(const std::string& key) {
  if (key == "DialUpProfile") connection_->setFocus();
  if (key == "WAPGatewayIP") wap_gateway_->setFocus();
}

void MmsSettingsView::TestConnection() {
  Take();
  setCursor(Qt::WaitCursor);
  model_.TestConnection();
  unsetCursor();
  FocusField(model_.focus());
}

void MmsSettingsView::accept() {
  Take();
  if (model_.Ok()) QDialog::accept();
}

int ShowMmsSettingsDialog(QWidget* owner, const std::string& interface_name) {
  MmsSettingsDialog model(SMSIniGetFilename(), interface_name, ProgramPrompter(),
                          SerialDeviceCandidates());
  if (!model.Open()) return 0;
  MmsSettingsView view(model, owner);
  return view.exec() == QDialog::Accepted ? 1 : 0;
}

}  // namespace control
