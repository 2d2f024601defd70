#include "control/qt/modem_dialogs_view.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "control/model/smsc_page.h"
#include "control/qt/mms_settings_view.h"

namespace control {

namespace {

QString Q(const std::string& text) {
  return QString::fromStdString(text);
}

std::string S(const QString& text) {
  return text.toStdString();
}

}  // namespace

AddModemView::AddModemView(AddModemDialog& model, TestFn test, QWidget* parent)
    : QDialog(parent), model_(model), test_(std::move(test)) {
  setObjectName("addModemDialog");
  setWindowTitle("Add Modem");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel("Select Available Modem:", this));
  list_ = new QListWidget(this);
  list_->setObjectName("modemList");
  for (const std::string& name : model_.modems()) list_->addItem(Q(name));
  list_->setCurrentRow(model_.selected);
  layout->addWidget(list_);
  auto* pin_row = new QHBoxLayout;
  pin_row->addWidget(new QLabel("Modem PIN (if required):", this));
  pin_ = new QLineEdit(this);
  pin_->setObjectName("pin");
  pin_->setMaxLength(static_cast<int>(AddModemDialog::kPinLimit));
  pin_row->addWidget(pin_);
  layout->addLayout(pin_row);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
  add_ = buttons->addButton("Test and Add Modem", QDialogButtonBox::AcceptRole);
  add_->setObjectName("testAndAdd");
  add_->setDefault(true);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
    model_.selected = row;
    add_->setEnabled(model_.can_test(static_cast<bool>(test_)));
  });
  add_->setEnabled(model_.can_test(static_cast<bool>(test_)));
  resize(380, 300);
}

void AddModemView::accept() {
  model_.pin = S(pin_->text());
  if (model_.TestAndAdd(test_)) QDialog::accept();
}

ModemLinkView::ModemLinkView(ModemLinkDialog& model, QWidget* parent)
    : QDialog(parent), model_(model) {
  setObjectName("modemLinkDialog");
  setWindowTitle("Modem Connection");
  auto* grid = new QGridLayout(this);
  int row = 0;
  auto edit = [this](const char* name, const std::string& value) {
    auto* e = new QLineEdit(Q(value), this);
    e->setObjectName(name);
    e->setMaxLength(static_cast<int>(ModemLinkDialog::kTextLimit));
    return e;
  };
  grid->addWidget(new QLabel("Phone Number:", this), row, 0);
  phone_ = edit("phoneNumber", model_.phone_number);
  grid->addWidget(phone_, row++, 1, 1, 2);
  grid->addWidget(new QLabel("Modem PIN:", this), row, 0);
  pin_ = edit("pin", model_.pin);
  grid->addWidget(pin_, row, 1);
  grid->addWidget(new QLabel("(if required)", this), row++, 2);
  if (model_.ip_modem()) {
    grid->addWidget(new QLabel("Username:", this), row, 0);
    username_ = edit("username", model_.username);
    grid->addWidget(username_, row++, 1, 1, 2);
    grid->addWidget(new QLabel("Password:", this), row, 0);
    password_ = edit("password", model_.password);
    password_->setEchoMode(QLineEdit::Password);
    grid->addWidget(password_, row++, 1, 1, 2);
  }
  grid->addWidget(new QLabel("SMS Access:", this), row, 0);
  auto* access_row = new QHBoxLayout;
  access_ = new QButtonGroup(this);
  const char* access_names[] = {"Default", "GSM", "GPRS"};
  for (int i = 0; i < 3; ++i) {
    auto* radio = new QRadioButton(access_names[i], this);
    radio->setObjectName(QString("access") + access_names[i]);
    access_->addButton(radio, i);
    access_row->addWidget(radio);
  }
  access_->button(static_cast<int>(model_.sms_access))->setChecked(true);
  grid->addLayout(access_row, row++, 1, 1, 2);

  receive_sms_ = new QCheckBox("Receive SMS Messages", this);
  receive_sms_->setObjectName("receiveSms");
  receive_sms_->setChecked(model_.receive_sms);
  grid->addWidget(receive_sms_, row++, 0, 1, 3);
  storage_label_ = new QLabel("SMS Message Storage:", this);
  grid->addWidget(storage_label_, row, 0);
  storage_ = new QComboBox(this);
  storage_->setObjectName("storage");
  for (const char* name : kModemStorageNames) storage_->addItem(name);
  storage_->setCurrentIndex(static_cast<int>(model_.storage));
  grid->addWidget(storage_, row++, 1, 1, 2);
  account_label_ = new QLabel("Route SMS to local user:", this);
  grid->addWidget(account_label_, row, 0);
  account_ = new QComboBox(this);
  account_->setObjectName("routeLocal");
  for (const std::string& name : model_.accounts()) account_->addItem(Q(name));
  account_->setCurrentIndex(model_.accounts().empty() ? -1 : model_.route_local);
  grid->addWidget(account_, row++, 1, 1, 2);
  receive_mms_ = new QCheckBox("Receive MMS Messages", this);
  receive_mms_->setObjectName("receiveMms");
  receive_mms_->setChecked(model_.receive_mms);
  grid->addWidget(receive_mms_, row, 0, 1, 2);
  mms_settings_ = new QPushButton("MMS Settings", this);
  mms_settings_->setObjectName("mmsSettings");
  grid->addWidget(mms_settings_, row++, 2);

  auto* routing = new QGroupBox("Routing", this);
  auto* routing_grid = new QGridLayout(routing);
  any_traffic_ = new QCheckBox("Support any outbound message traffic", routing);
  any_traffic_->setObjectName("anyTraffic");
  any_traffic_->setChecked(model_.any_traffic);
  routing_grid->addWidget(any_traffic_, 0, 0, 1, 3);
  routing_grid->addWidget(new QLabel("Preferred SMSC Connection for:", routing), 1, 0, 1, 3);
  route_field_ = new QLineEdit(routing);
  route_field_->setObjectName("routeField");
  route_field_->setMaxLength(static_cast<int>(ModemLinkDialog::kTextLimit));
  routing_grid->addWidget(route_field_, 2, 0);
  auto* add = new QPushButton("&Add", routing);
  add->setObjectName("addRoute");
  auto* remove = new QPushButton("&Remove", routing);
  remove->setObjectName("removeRoute");
  routing_grid->addWidget(add, 2, 1);
  routing_grid->addWidget(remove, 2, 2);
  routes_ = new QListWidget(routing);
  routes_->setObjectName("routes");
  routing_grid->addWidget(routes_, 3, 0, 1, 3);
  grid->addWidget(routing, row++, 0, 1, 3);
  reboot_ = new QCheckBox("Reboot System if this modem is not accessible", this);
  reboot_->setObjectName("reboot");
  reboot_->setChecked(model_.reboot_on_error);
  grid->addWidget(reboot_, row++, 0, 1, 3);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  grid->addWidget(buttons, row++, 0, 1, 3);
  FillRoutes();
  Enable();

  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(receive_sms_, &QCheckBox::toggled, this, [this] { Enable(); });
  connect(receive_mms_, &QCheckBox::toggled, this, [this] { Enable(); });
  connect(routes_, &QListWidget::currentRowChanged, this,
          [this](int r) { model_.route_selected = r; });
  connect(add, &QPushButton::clicked, this, [this] {
    model_.route_field = S(route_field_->text());
    model_.AddRoute();
    route_field_->setText(Q(model_.route_field));
    FillRoutes();
  });
  connect(remove, &QPushButton::clicked, this, [this] {
    model_.RemoveRoute();
    FillRoutes();
  });
  connect(mms_settings_, &QPushButton::clicked, this,
          [this] { ShowMmsSettingsDialog(this, model_.name()); });
}

void ModemLinkView::FillRoutes() {
  routes_->blockSignals(true);
  routes_->clear();
  for (const std::string& route : model_.routes) routes_->addItem(Q(route));
  routes_->setCurrentRow(model_.route_selected);
  routes_->blockSignals(false);
}

void ModemLinkView::Enable() {
  model_.receive_sms = receive_sms_->isChecked();
  model_.receive_mms = receive_mms_->isChecked();
  const bool on = model_.receive_controls_enabled();
  for (QWidget* w : std::initializer_list<QWidget*>{storage_label_, storage_, receive_mms_,
                                                    account_label_, account_})
    w->setEnabled(on);
  mms_settings_->setEnabled(model_.mms_settings_enabled());
}

void ModemLinkView::Take() {
  model_.phone_number = S(phone_->text());
  model_.pin = S(pin_->text());
  model_.sms_access = static_cast<SmsAccess>(std::max(0, access_->checkedId()));
  model_.receive_sms = receive_sms_->isChecked();
  model_.storage = static_cast<ModemStorage>(std::max(0, storage_->currentIndex()));
  model_.route_local = std::max(0, account_->currentIndex());
  model_.receive_mms = receive_mms_->isChecked();
  model_.any_traffic = any_traffic_->isChecked();
  model_.reboot_on_error = reboot_->isChecked();
  if (username_) model_.username = S(username_->text());
  if (password_) model_.password = S(password_->text());
}

void ModemLinkView::accept() {
  Take();
  if (model_.Ok(&text_)) QDialog::accept();
}

bool RunModemDialog(QWidget* parent, SmscPage& page, std::string& text) {
  if (text.empty()) {
    AddModemDialog model(page.entries());
    AddModemView::TestFn test;
    if (SmscHooks().test_modem)
      test = [&page](const std::string& name, const std::string& pin) {
        return SmscHooks().test_modem(page, name, pin);
      };
    AddModemView view(model, test, parent);
    if (view.exec() != QDialog::Accepted) return false;
    text = model.result();
    return true;
  }
  ModemLinkDialog model(page.parlen_ini(), text, page.sheet() ? page.sheet()->prompter()
                                                              : ProgramPrompter());
  ModemLinkView view(model, parent);
  if (view.exec() != QDialog::Accepted) return false;
  text = view.text();
  return true;
}

}  // namespace control
