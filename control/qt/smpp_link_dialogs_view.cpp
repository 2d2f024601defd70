#include "control/qt/smpp_link_dialogs_view.h"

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

namespace control {

namespace {

QString Q(const std::string& text) {
  return QString::fromStdString(text);
}
std::string S(const QString& text) {
  return text.toStdString();
}

QLineEdit* Edit(const char* name, const std::string& text, int max_length, QWidget* parent) {
  auto* edit = new QLineEdit(Q(text), parent);
  edit->setObjectName(name);
  edit->setMaxLength(max_length);
  return edit;
}

QCheckBox* Box(const char* text, const char* name, bool on, QWidget* parent) {
  auto* box = new QCheckBox(text, parent);
  box->setObjectName(name);
  box->setChecked(on);
  return box;
}

QDialogButtonBox* OkCancel(QDialog* dialog) {
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
  buttons->button(QDialogButtonBox::Ok)->setObjectName("okButton");
  buttons->button(QDialogButtonBox::Cancel)->setObjectName("cancelButton");
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  return buttons;
}

}  // namespace

// ---- Advanced ----

SmppAdvancedView::SmppAdvancedView(SmppAdvancedDialog& model, QWidget* parent)
    : QDialog(parent), model_(model) {
  setObjectName("smppAdvancedDialog");
  setWindowTitle("SMPP Advanced Configuration Options");
  auto* layout = new QVBoxLayout(this);
  wdp_ = Box("Use WDP Adaptation for WAP Push and MMS Notifications (required for CDMA)",
             "wdpAdaptation", model.wdp_adaptation, this);
  wemt_ = Box("Use WEMT teleservice (CDMA) for EMS Messages", "useWemt", model.use_wemt, this);
  service_label_ = new QLabel("Service Type:", this);
  service_type_ = Edit("serviceType", model.service_type, 5, this);
  transceiver_ = Box("Send and Receive Messages over the same connection (SMPP Transceiver)",
                     "transceiver", model.transceiver, this);
  gsm_pack_ =
      Box("Encode text messages with 7-bit packed encoding", "gsmPack", model.gsm_pack, this);
  long_packed_ = Box("Encode long text messages with 7-bit packed encoding", "longPacked",
                     model.long_packed, this);
  tlv_ = Box("Use TLV parameters for port numbers and segmentation", "useTlv", model.use_tlv, this);
  auto* service_row = new QHBoxLayout;
  service_row->addWidget(wemt_);
  service_row->addWidget(service_label_);
  service_row->addWidget(service_type_);
  layout->addWidget(wdp_);
  layout->addLayout(service_row);
  for (QCheckBox* box : {transceiver_, gsm_pack_, long_packed_, tlv_}) layout->addWidget(box);

  auto* types = new QGroupBox("Custom TON + NPI Settings (leave blank for defaults)", this);
  auto* type_grid = new QGridLayout(types);
  const char* labels[6] = {
      "Source TON:", "Source NPI:", "Dest TON:", "Dest NPI:", "Bind TON:", "Bind NPI:"};
  const char* names[6] = {"sourceTon", "sourceNpi", "destTon", "destNpi", "bindTon", "bindNpi"};
  std::string* values[6] = {&model.source_ton, &model.source_npi, &model.dest_ton,
                            &model.dest_npi,   &model.bind_ton,   &model.bind_npi};
  for (int i = 0; i < 6; ++i) {
    types_[i] = Edit(names[i], *values[i], 49, types);
    type_grid->addWidget(new QLabel(labels[i], types), i / 2, (i % 2) * 2);
    type_grid->addWidget(types_[i], i / 2, (i % 2) * 2 + 1);
  }
  layout->addWidget(types);

  auto* grid = new QGridLayout;
  charset_ = new QComboBox(this);
  charset_->setObjectName("smscCharset");
  for (const char* label : SmppAdvancedDialog::kCharsetLabels) charset_->addItem(label);
  charset_->setCurrentIndex(model.charset);
  keep_alive_ = Edit("keepAlive", model.keep_alive, 10, this);
  sender_port_ = Edit("senderPort", model.sender_port, 49, this);
  receiver_port_ = Edit("receiverPort", model.receiver_port, 49, this);
  grid->addWidget(new QLabel("SMSC Character Set:", this), 0, 0);
  grid->addWidget(charset_, 0, 1);
  grid->addWidget(new QLabel("Keep-alive interval:", this), 1, 0);
  grid->addWidget(keep_alive_, 1, 1);
  grid->addWidget(new QLabel("seconds", this), 1, 2);
  grid->addWidget(new QLabel("Sender or Transceiver Port:", this), 2, 0);
  grid->addWidget(sender_port_, 2, 1);
  grid->addWidget(new QLabel("(blank for default)", this), 2, 2);
  grid->addWidget(new QLabel("Receiver Port:", this), 3, 0);
  grid->addWidget(receiver_port_, 3, 1);
  grid->addWidget(new QLabel("(blank for default)", this), 3, 2);
  async_ = Box("Enable SMPP Async Mode (windowing)", "asyncMode", model.async, this);
  window_label_ = new QLabel("Window Size (packets):", this);
  window_size_ = Edit("windowSize", model.window_size, 10, this);
  grid->addWidget(async_, 4, 0);
  grid->addWidget(window_label_, 4, 1);
  grid->addWidget(window_size_, 4, 2);
  layout->addLayout(grid);

  auto* buttons = OkCancel(this);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, [this] {
    Store();
    accept();
  });
  connect(wemt_, &QCheckBox::toggled, this, [this] { Enable(); });
  connect(async_, &QCheckBox::toggled, this, [this](bool on) {
    model_.window_size = S(window_size_->text());
    model_.SetAsync(on);
    window_size_->setText(Q(model_.window_size));
    Enable();
  });
  Enable();
}

void SmppAdvancedView::Enable() {
  model_.use_wemt = wemt_->isChecked();
  service_label_->setEnabled(model_.service_type_enabled());
  service_type_->setEnabled(model_.service_type_enabled());
  window_label_->setEnabled(model_.window_size_enabled());
  window_size_->setEnabled(model_.window_size_enabled());
}

void SmppAdvancedView::Store() {
  model_.wdp_adaptation = wdp_->isChecked();
  model_.use_wemt = wemt_->isChecked();
  model_.service_type = S(service_type_->text());
  model_.transceiver = transceiver_->isChecked();
  model_.gsm_pack = gsm_pack_->isChecked();
  model_.long_packed = long_packed_->isChecked();
  model_.use_tlv = tlv_->isChecked();
  std::string* values[6] = {&model_.source_ton, &model_.source_npi, &model_.dest_ton,
                            &model_.dest_npi,   &model_.bind_ton,   &model_.bind_npi};
  for (int i = 0; i < 6; ++i) *values[i] = S(types_[i]->text());
  model_.charset = charset_->currentIndex();
  model_.keep_alive = S(keep_alive_->text());
  model_.sender_port = S(sender_port_->text());
  model_.receiver_port = S(receiver_port_->text());
  model_.async = async_->isChecked();
  model_.window_size = S(window_size_->text());
}

// ---- Main ----

SmppLinkView::SmppLinkView(SmppLinkDialog& model, QWidget* parent)
    : QDialog(parent), model_(model) {
  setObjectName("smppLinkDialog");
  setWindowTitle("SMPP Connection");
  auto* layout = new QVBoxLayout(this);
  auto* grid = new QGridLayout;
  int row = 0;
  auto add_row = [&](const char* label, QWidget* field) {
    grid->addWidget(new QLabel(label, this), row, 0);
    grid->addWidget(field, row++, 1);
  };
  auto* versions = new QWidget(this);
  auto* version_row = new QHBoxLayout(versions);
  version_row->setContentsMargins(0, 0, 0, 0);
  v33_ = new QRadioButton("v3.3", versions);
  v33_->setObjectName("v33");
  v34_ = new QRadioButton("v3.4", versions);
  v34_->setObjectName("v34");
  (model.v33 ? v33_ : v34_)->setChecked(true);
  version_row->addWidget(v33_);
  version_row->addWidget(v34_);
  version_row->addStretch();
  add_row("SMPP Version:", versions);
  host_ = Edit("host", model.host, 149, this);
  add_row("Server Host Name:", host_);
  port_ = Edit("port", model.port, 5, this);
  add_row("Server Port:", port_);
  ssl_ = Box("Use SSL/TLS", "useSsl", model.use_ssl, this);
  ssl_->setVisible(model.ssl_shown());
  grid->addWidget(ssl_, row++, 1);
  user_ = Edit("userName", model.user_name, 149, this);
  add_row("User Name:", user_);
  password_ = Edit("password", model.password, 149, this);
  password_->setEchoMode(QLineEdit::Password);
  add_row("Password:", password_);
  address_range_ = Edit("addressRange", model.address_range, 149, this);
  add_row("Address Range:", address_range_);
  system_type_ = Edit("systemType", model.system_type, 149, this);
  add_row("System Type:", system_type_);
  sender_ = Edit("senderAddress", model.sender_address, 499, this);
  add_row("Sender Address:", sender_);
  override_ = Box("Allow Sender Address Override", "senderOverride", model.sender_override, this);
  grid->addWidget(override_, row++, 1);
  layout->addLayout(grid);

  receive_ = Box("Receive SMS Messages", "receive", model.receive, this);
  account_label_ = new QLabel("Route SMS to Local User:", this);
  accounts_ = new QComboBox(this);
  accounts_->setObjectName("routeLocal");
  for (const std::string& account : model.accounts) accounts_->addItem(Q(account));
  accounts_->setCurrentIndex(model.route_local);
  receive_mms_ = Box("Recieve MMS Messages", "receiveMms", model.receive_mms, this);
  mms_settings_ = new QPushButton("MMS Settings", this);
  mms_settings_->setObjectName("mmsSettingsButton");
  auto* receive_row = new QHBoxLayout;
  receive_row->addWidget(receive_);
  receive_row->addWidget(account_label_);
  receive_row->addWidget(accounts_);
  auto* mms_row = new QHBoxLayout;
  mms_row->addWidget(receive_mms_);
  mms_row->addWidget(mms_settings_);
  mms_row->addStretch();
  layout->addLayout(receive_row);
  layout->addLayout(mms_row);

  any_traffic_ = Box("Support any outbound message traffic", "anyTraffic", model.any_traffic, this);
  layout->addWidget(any_traffic_);
  auto* routes = new QGroupBox("Preferred SMSC Connection for:", this);
  auto* route_grid = new QGridLayout(routes);
  route_field_ = Edit("routeField", "", 500, routes);
  auto* add = new QPushButton("&Add", routes);
  add->setObjectName("addRouteButton");
  auto* remove = new QPushButton("&Remove", routes);
  remove->setObjectName("removeRouteButton");
  routes_ = new QListWidget(routes);
  routes_->setObjectName("routeList");
  route_grid->addWidget(route_field_, 0, 0);
  route_grid->addWidget(add, 0, 1);
  route_grid->addWidget(routes_, 1, 0);
  route_grid->addWidget(remove, 1, 1, Qt::AlignTop);
  layout->addWidget(routes);

  advanced_ = new QPushButton("Advanced Settings", this);
  advanced_->setObjectName("advancedButton");
  auto* buttons = OkCancel(this);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(advanced_);
  bottom->addStretch();
  bottom->addWidget(buttons);
  layout->addLayout(bottom);

  connect(buttons, &QDialogButtonBox::accepted, this, [this] { TryOk(); });
  connect(advanced_, &QPushButton::clicked, this, [this] { OpenAdvanced(); });
  connect(receive_, &QCheckBox::toggled, this, [this] { Enable(); });
  connect(receive_mms_, &QCheckBox::toggled, this, [this] { Enable(); });
  connect(sender_, &QLineEdit::textChanged, this, [this] { Enable(); });
  connect(mms_settings_, &QPushButton::clicked, this, [this] {
    Store();
    model_.MmsSettings();
  });
  connect(add, &QPushButton::clicked, this, [this] {
    Store();
    model_.AddRoute();
    route_field_->clear();
    ShowRoutes();
  });
  connect(remove, &QPushButton::clicked, this, [this] {
    Store();
    model_.RemoveRoute();
    ShowRoutes();
  });
  ShowRoutes();
  Enable();
  host_->setFocus();
}

void SmppLinkView::Enable() {
  model_.receive = receive_->isChecked();
  model_.receive_mms = receive_mms_->isChecked();
  model_.sender_address = S(sender_->text());
  override_->setEnabled(model_.sender_override_enabled());
  account_label_->setEnabled(model_.accounts_enabled());
  accounts_->setEnabled(model_.accounts_enabled());
  receive_mms_->setEnabled(model_.mms_box_enabled());
  mms_settings_->setEnabled(model_.mms_settings_enabled());
}

void SmppLinkView::ShowRoutes() {
  routes_->clear();
  for (const std::string& route : model_.routes) routes_->addItem(Q(route));
  routes_->setCurrentRow(model_.selected_route);
}

void SmppLinkView::Store() {
  model_.v33 = v33_->isChecked();
  model_.host = S(host_->text());
  model_.port = S(port_->text());
  model_.use_ssl = ssl_->isChecked();
  model_.user_name = S(user_->text());
  model_.password = S(password_->text());
  model_.address_range = S(address_range_->text());
  model_.system_type = S(system_type_->text());
  model_.sender_address = S(sender_->text());
  model_.sender_override = override_->isChecked();
  model_.receive = receive_->isChecked();
  model_.route_local = accounts_->currentIndex();
  model_.receive_mms = receive_mms_->isChecked();
  model_.any_traffic = any_traffic_->isChecked();
  model_.route_field = S(route_field_->text());
  model_.selected_route = routes_->currentRow();
}

void SmppLinkView::OpenAdvanced() {
  SmppAdvancedDialog advanced = model_.Advanced();
  SmppAdvancedView view(advanced, this);
  if (view.exec() == QDialog::Accepted) model_.KeepAdvanced(advanced);
}

void SmppLinkView::FocusFault() {
  switch (model_.focus()) {
    case SmppLinkDialog::Field::kPort:
      port_->setFocus();
      break;
    case SmppLinkDialog::Field::kAdvanced:
      advanced_->setFocus();
      break;
    case SmppLinkDialog::Field::kPassword:
      password_->setFocus();
      break;
    default:
      host_->setFocus();
      break;
  }
}

bool SmppLinkView::TryOk() {
  Store();
  const bool ok = model_.Ok();
  // The duplicate check may have given the host a "#n".
  host_->setText(Q(model_.host));
  if (!ok) {
    FocusFault();
    return false;
  }
  accept();
  return true;
}

bool ShowSmppLinkDialog(QWidget* owner, const SmscPage& page, std::string& text) {
  return RunSmppLinkDialog(page.setup(), page, text, [owner](SmppLinkDialog& model) {
    SmppLinkView view(model, owner);
    if (model.test_mode() && view.TryOk()) return true;
    return view.exec() == QDialog::Accepted;
  });
}

}  // namespace control
