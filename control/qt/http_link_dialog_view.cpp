/*
 * Shows an HttpLinkDialog model as a form and carries the operator's edits back into it. Widgets
 * are filled from the model once, on construction; after that Pull copies the whole form to the
 * model, while ShowPreset brings back the few fields the model itself may change. The signals are
 * connected after the widgets are filled, so the initial values trigger no handler. OK pulls once
 * more and lets the model decide; a refusal keeps the dialog open with the focus on the field at
 * fault.
 */
#include "control/qt/http_link_dialog_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "control/model/smsc_page.h"
#include "control/qt/link_dialog_widgets.h"

namespace control {

namespace {

// An index outside items leaves the combo box without a selection, and currentIndex() then reads
// -1.
QComboBox* Choice(const char* name, const std::vector<std::string>& items, int index,
                  QWidget* parent) {
  auto* combo = new QComboBox(parent);
  combo->setObjectName(name);
  for (const std::string& item : items) combo->addItem(QString::fromStdString(item));
  combo->setCurrentIndex(index);
  return combo;
}

}  // namespace

HttpLinkDialogView::HttpLinkDialogView(HttpLinkDialog& model, QWidget* parent)
    : QDialog(parent), model_(model) {
  setObjectName("httpLinkDialog");
  setWindowTitle("HTTP Connection");
  auto* layout = new QVBoxLayout(this);
  auto* columns = new QGridLayout;
  auto* form = new QFormLayout;
  host_ = LinkEdit("hostEdit", model.host, 249, this);
  port_ = LinkEdit("portEdit", model.port, 5, this);
  form->addRow("Host Name:", host_);
  form->addRow("Port Number:", port_);
  ssl_ = LinkBox("Use SSL (https://)", "sslBox", model.use_ssl, this);
  // A hidden box keeps its check state, so Pull hands the stored SSL setting back unchanged when
  // the box is not shown.
  ssl_->setVisible(model.ssl_shown());
  form->addRow(ssl_);
  use_proxy_ = LinkBox("Use HTTP Proxy", "proxyBox", model.use_proxy, this);
  proxy_ = LinkEdit("proxyEdit", model.proxy, 499, this);
  auto* proxy_label = new QLabel("Proxy Server:", this);
  form->addRow(use_proxy_);
  form->addRow(proxy_label, proxy_);
  user_ = LinkEdit("userEdit", model.user_name, 149, this);
  password_ = LinkEdit("passwordEdit", model.password, 149, this);
  password_->setEchoMode(QLineEdit::Password);
  form->addRow("User Name:", user_);
  form->addRow("Password:", password_);
  auth_ = LinkBox("Send login credentials using HTTP Authorization headers", "authBox",
              model.http_use_auth, this);
  form->addRow(auth_);
  type_ = Choice("serverTypeList", HttpServerTypes(), model.server_type, this);
  form->addRow("Server Type:", type_);
  template_text_ = LinkEdit("templateTextEdit", model.template_text, 499, this);
  template_binary_ = LinkEdit("templateBinaryEdit", model.template_binary, 499, this);
  form->addRow("URL Template Text:", template_text_);
  form->addRow("URL Template Binary:", template_binary_);
  sender_ = LinkEdit("senderEdit", model.sender_address, 499, this);
  form->addRow("Sender Address (optional):", sender_);
  override_ = LinkBox("Allow Sender Address Override", "overrideBox", model.sender_override, this);
  form->addRow(override_);
  remove_plus_ = LinkBox("Remove '+' from Recipient phone number", "removePlusBox", model.remove_plus,
                     this);
  long_message_ = LinkBox("Send long messages without segmentation", "longMessageBox",
                      model.send_long_message, this);
  long_7bit_ = LinkBox("Use 7-bit binary encoding for long text messages", "long7bitBox",
                   model.long_text_7bit, this);
  unicode_hex_ = LinkBox("Use hex encoding for Unicode messages", "unicodeHexBox", model.unicode_hex,
                     this);
  for (QCheckBox* box : {remove_plus_, long_message_, long_7bit_, unicode_hex_}) form->addRow(box);
  charset_ = Choice("charsetList", HttpCharsets(), model.charset, this);
  form->addRow("Character Set:", charset_);
  max_connections_ = LinkEdit("maxConnectionsEdit", model.max_connections, 5, this);
  form->addRow("Max Connections:", max_connections_);
  columns->addLayout(form, 0, 0);
  // The routing box works directly on the model's route list and flag through references, so the
  // model must outlive this view.
  routes_ = new LinkRoutesBox(model.routes, model.any_outbound, model.prompter(), this);
  columns->addWidget(routes_, 0, 1);
  layout->addLayout(columns);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  // The call through this pointer is virtual, so OK runs the accept() of this class and not the
  // plain closing one.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);

  // The label is no member, so UpdateEnabling cannot reach it; the lambda holds its pointer, which
  // stays valid because the dialog owns the label.
  connect(use_proxy_, &QCheckBox::toggled, this, [this, proxy_label] {
    UpdateEnabling();
    proxy_label->setEnabled(use_proxy_->isChecked());
  });
  proxy_label->setEnabled(model.use_proxy);
  connect(sender_, &QLineEdit::textChanged, this, [this] { UpdateEnabling(); });
  // Only the operator's choice fills the templates; the dialog's own setting of the list does
  // not come through activated().
  connect(type_, &QComboBox::activated, this, [this](int index) {
    // Pull goes first so that ShowPreset, which writes the authorization box from the model,
    // starts from what is on screen. The combo box has already moved, so server_type holds the new
    // index before ChooseServerType is called.
    Pull();
    model_.ChooseServerType(index);
    ShowPreset();
  });
  connect(template_text_, &QLineEdit::textChanged, this, [this](const QString& text) {
    // ShowPreset's own setText also emits textChanged; without this test a filled-in template
    // would be handed to the model as an operator's edit.
    if (filling_ > 0) return;
    model_.EditTemplateText(text.toStdString());
    ShowPreset();
  });
  connect(template_binary_, &QLineEdit::textChanged, this, [this](const QString& text) {
    if (filling_ > 0) return;
    model_.EditTemplateBinary(text.toStdString());
    ShowPreset();
  });
  // Runs after the last widget is made, since its Pull reads all of them, the routing box
  // included.
  UpdateEnabling();
  host_->setFocus();
}

void HttpLinkDialogView::ShowPreset() {
  // Raised around the setText calls, which emit textChanged before they return, so both template
  // handlers see it above zero.
  ++filling_;
  // Text that already matches is left alone: setText would move the cursor to the end, which would
  // disturb typing in the middle of a template.
  if (template_text_->text().toStdString() != model_.template_text)
    template_text_->setText(QString::fromStdString(model_.template_text));
  if (template_binary_->text().toStdString() != model_.template_binary)
    template_binary_->setText(QString::fromStdString(model_.template_binary));
  type_->setCurrentIndex(model_.server_type);
  auth_->setChecked(model_.http_use_auth);
  --filling_;
}

// Copies every widget, disabled and hidden ones too. Ports and the connection limit travel as
// plain text, so nothing is checked or converted here.
void HttpLinkDialogView::Pull() {
  model_.host = host_->text().toStdString();
  model_.port = port_->text().toStdString();
  model_.use_ssl = ssl_->isChecked();
  model_.use_proxy = use_proxy_->isChecked();
  model_.proxy = proxy_->text().toStdString();
  model_.user_name = user_->text().toStdString();
  model_.password = password_->text().toStdString();
  model_.http_use_auth = auth_->isChecked();
  model_.server_type = type_->currentIndex();
  model_.template_text = template_text_->text().toStdString();
  model_.template_binary = template_binary_->text().toStdString();
  model_.sender_address = sender_->text().toStdString();
  model_.sender_override = override_->isChecked();
  model_.remove_plus = remove_plus_->isChecked();
  model_.send_long_message = long_message_->isChecked();
  model_.long_text_7bit = long_7bit_->isChecked();
  model_.unicode_hex = unicode_hex_->isChecked();
  model_.charset = charset_->currentIndex();
  model_.max_connections = max_connections_->text().toStdString();
  routes_->Pull();
}

// The model answers the enabling questions from its own fields, so they are pulled first; asking
// before that would use the state from before the last edit.
void HttpLinkDialogView::UpdateEnabling() {
  Pull();
  proxy_->setEnabled(model_.proxy_enabled());
  override_->setEnabled(model_.override_enabled());
  // Ticked after the Pull above, so sender_override in the model takes this value with the next
  // Pull, at the latest the one in accept().
  if (!model_.override_enabled()) override_->setChecked(true);
}

void HttpLinkDialogView::accept() {
  Pull();
  if (model_.Ok()) {
    QDialog::accept();
    return;
  }
  // Stays null for kNone, in which case the focus is not moved.
  QLineEdit* edit = nullptr;
  switch (model_.focus()) {
    case HttpField::kHost: edit = host_; break;
    case HttpField::kPort: edit = port_; break;
    case HttpField::kProxy: edit = proxy_; break;
    case HttpField::kTemplateText: edit = template_text_; break;
    case HttpField::kTemplateBinary: edit = template_binary_; break;
    case HttpField::kNone: break;
  }
  if (edit) edit->setFocus();
}

bool RunHttpLinkDialog(QWidget* owner, SmscPage& page, std::string& text) {
  HttpLinkDialog model(page.setup(), &page, LinkPrompter(page));
  // Comes before the view is built, because the view's constructor copies the model's fields into
  // the widgets and does not look for later changes to most of them. The view keeps a reference to
  // this local model, so it must not live past this function.
  model.Open(text);
  return RunLinkDialog<HttpLinkDialogView>(owner, model, text);
}

}  // namespace control
