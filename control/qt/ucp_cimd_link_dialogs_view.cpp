#include "control/qt/ucp_cimd_link_dialogs_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "control/model/smsc_page.h"
#include "control/qt/link_dialog_widgets.h"

namespace control {

namespace {

std::string Text(const QLineEdit* edit) {
  return edit ? edit->text().toStdString() : std::string();
}

}  // namespace

UcpCimdLinkDialogView::UcpCimdLinkDialogView(UcpCimdLinkDialog& model, QWidget* parent)
    : QDialog(parent), model_(model) {
  const bool ucp = model.kind() == UcpCimdKind::kUcp;
  setObjectName(ucp ? "ucpLinkDialog" : "cimdLinkDialog");
  setWindowTitle(QString::fromStdString(model.Title()));
  auto* layout = new QVBoxLayout(this);
  auto* columns = new QGridLayout;
  auto* form = new QFormLayout;
  host_ = LinkEdit("hostEdit", model.host, 149, this);
  port_ = LinkEdit("portEdit", model.port, 5, this);
  user_ = LinkEdit("userEdit", model.user_name, 149, this);
  password_ = LinkEdit("passwordEdit", model.password, 149, this);
  password_->setEchoMode(QLineEdit::Password);
  form->addRow("Server Host Name:", host_);
  form->addRow("Server Port:", port_);
  form->addRow("User Name:", user_);
  form->addRow("Password:", password_);
  if (ucp) {
    local_port_ = LinkEdit("localPortEdit", model.local_port, 5, this);
    form->addRow("Local Port:", local_port_);
  }
  sender_ = LinkEdit("senderEdit", model.sender_address, 499, this);
  form->addRow(ucp ? "Sender Address:" : "Sender Address (optional):", sender_);
  if (!ucp) {
    sender_prefix_ = LinkEdit("senderPrefixEdit", model.sender_prefix, 149, this);
    form->addRow("Sender Address Prefix:", sender_prefix_);
  }
  override_ = LinkBox("Allow Sender Address Override", "overrideBox", model.sender_override, this);
  form->addRow(override_);
  keep_alive_ = LinkEdit("keepAliveEdit", model.keep_alive, 10, this);
  auto* keep_row = new QHBoxLayout;
  keep_row->addWidget(keep_alive_);
  keep_row->addWidget(new QLabel("seconds (blank=disable)", this));
  form->addRow("Keep-alive:", keep_row);
  receive_ = LinkBox("Receive SMS Messages", "receiveBox", model.receive, this);
  form->addRow(receive_);
  if (ucp) {
    receive_port_ = LinkEdit("receivePortEdit", model.receive_port, 5, this);
    form->addRow("Receive Port:", receive_port_);
  }
  account_ = new QComboBox(this);
  account_->setObjectName("accountList");
  for (const std::string& name : model.accounts) account_->addItem(QString::fromStdString(name));
  account_->setCurrentIndex(model.account);
  form->addRow("Route SMS to Local User:", account_);
  mms_ = LinkBox("Receive MMS Messages", "mmsBox", model.receive_mms, this);
  mms_settings_ = new QPushButton("MMS Settings", this);
  mms_settings_->setObjectName("mmsSettingsButton");
  auto* mms_row = new QHBoxLayout;
  mms_row->addWidget(mms_);
  mms_row->addWidget(mms_settings_);
  form->addRow(mms_row);
  columns->addLayout(form, 0, 0);
  routes_ = new LinkRoutesBox(model.routes, model.any_outbound, model.prompter(), this);
  columns->addWidget(routes_, 0, 1);
  layout->addLayout(columns);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);

  connect(receive_, &QCheckBox::toggled, this, [this] { UpdateEnabling(); });
  connect(mms_, &QCheckBox::toggled, this, [this] { UpdateEnabling(); });
  connect(sender_, &QLineEdit::textChanged, this, [this] { UpdateEnabling(); });
  connect(mms_settings_, &QPushButton::clicked, this, [this] {
    if (LinkMmsSettingsHook()) LinkMmsSettingsHook()(model_.opening_name());
  });
  UpdateEnabling();
  host_->setFocus();
}

void UcpCimdLinkDialogView::Pull() {
  model_.host = Text(host_);
  model_.port = Text(port_);
  model_.user_name = Text(user_);
  model_.password = Text(password_);
  model_.local_port = Text(local_port_);
  model_.sender_address = Text(sender_);
  model_.sender_prefix = Text(sender_prefix_);
  model_.sender_override = override_->isChecked();
  model_.keep_alive = Text(keep_alive_);
  model_.receive = receive_->isChecked();
  model_.receive_port = Text(receive_port_);
  model_.account = account_->currentIndex();
  model_.receive_mms = mms_->isChecked();
  routes_->Pull();
}

void UcpCimdLinkDialogView::UpdateEnabling() {
  Pull();
  override_->setEnabled(model_.override_enabled());
  if (!model_.override_enabled()) override_->setChecked(true);
  if (receive_port_) receive_port_->setEnabled(model_.receive_port_enabled());
  account_->setEnabled(model_.account_enabled());
  mms_->setEnabled(model_.mms_box_enabled());
  mms_settings_->setEnabled(model_.mms_settings_enabled());
}

QLineEdit* UcpCimdLinkDialogView::Field(UcpCimdField field) const {
  switch (field) {
    case UcpCimdField::kHost: return host_;
    case UcpCimdField::kPort: return port_;
    case UcpCimdField::kLocalPort: return local_port_;
    case UcpCimdField::kReceivePort: return receive_port_;
    case UcpCimdField::kNone: break;
  }
  return nullptr;
}

void UcpCimdLinkDialogView::accept() {
  Pull();
  if (model_.Ok()) {
    QDialog::accept();
    return;
  }
  if (QLineEdit* edit = Field(model_.focus())) edit->setFocus();
}

bool RunUcpCimdLinkDialog(QWidget* owner, SmscPage& page, UcpCimdKind kind, std::string& text) {
  UcpCimdLinkDialog model(kind, page.setup(), &page, LinkPrompter(page));
  return model.Open(text) && RunLinkDialog<UcpCimdLinkDialogView>(owner, model, text);
}

}  // namespace control
