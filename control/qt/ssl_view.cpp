#include "control/qt/ssl_view.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "control/model/restart_watch.h"

namespace control {

namespace {

constexpr int kValueLength = 249;

}  // namespace

SslCertificateDialogView::SslCertificateDialogView(SslCertificateDialog& dialog, QWidget* parent)
    : QDialog(parent), dialog_(dialog) {
  setObjectName("sslCertificateDialog");
  setWindowTitle("Generate SSL/TLS Certificate");
  auto* top = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  const struct {
    SslCertificateDialog::Field which;
    const char* label;
    const char* name;
  } rows[] = {
      {SslCertificateDialog::kHost, "Host Name:", "host"},
      {SslCertificateDialog::kEmail, "Administrator E-Mail Address:", "email"},
      {SslCertificateDialog::kCompany, "Company or Organization Name:", "company"},
      {SslCertificateDialog::kDepartment, "Department Name:", "department"},
      {SslCertificateDialog::kCity, "City Name:", "city"},
      {SslCertificateDialog::kState, "State or Province Name:", "state"},
      {SslCertificateDialog::kCountry, "Country Name (2 letter code):", "country"},
      {SslCertificateDialog::kPassword, "Challenge Password:", "password"},
      {SslCertificateDialog::kPasswordAgain, "Re-enter Password:", "passwordAgain"},
  };
  for (const auto& row : rows) {
    auto* edit = new QLineEdit(QString::fromStdString(dialog_.text(row.which)), this);
    edit->setObjectName(row.name);
    edit->setMaxLength(kValueLength);
    if (row.which == SslCertificateDialog::kPassword ||
        row.which == SslCertificateDialog::kPasswordAgain)
      edit->setEchoMode(QLineEdit::Password);
    const auto which = row.which;
    connect(edit, &QLineEdit::textEdited, this,
            [this, which](const QString& text) { dialog_.SetText(which, text.toStdString()); });
    fields_[row.which] = edit;
    form->addRow(row.label, edit);
  }
  top->addLayout(form);
  auto* buttons = new QDialogButtonBox(this);
  auto* generate = buttons->addButton("Generate Server Certificate", QDialogButtonBox::AcceptRole);
  generate->setObjectName("generate");
  generate->setDefault(true);
  auto* cancel = buttons->addButton(QDialogButtonBox::Cancel);
  cancel->setObjectName("cancel");
  connect(generate, &QPushButton::clicked, this, [this] { Generate(); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  top->addWidget(buttons);
}

void SslCertificateDialogView::Generate() {
  if (dialog_.Generate()) {
    accept();
    return;
  }
  if (dialog_.focus() < SslCertificateDialog::kFieldCount) fields_[dialog_.focus()]->setFocus();
}

SslView::SslView(SslPage& page, QWidget* parent) : QWidget(parent), page_(page) {
  setObjectName("sslPage");
  auto* top = new QVBoxLayout(this);
  for (int i = 0; i < 3; ++i) {
    lines_[i] = new QLabel(this);
    lines_[i]->setObjectName(QString("line%1").arg(i + 1));
    lines_[i]->setWordWrap(true);
    top->addWidget(lines_[i]);
  }
  auto* buttons = new QHBoxLayout;
  generate_button_ = new QPushButton("Generate Server Certificate", this);
  generate_button_->setObjectName("generateCertificate");
  ca_button_ = new QPushButton("Request or Install Certificate from CA", this);
  ca_button_->setObjectName("requestFromCa");
  buttons->addWidget(generate_button_);
  buttons->addWidget(ca_button_);
  buttons->addStretch(1);
  top->addLayout(buttons);
  auto* acknowledgement = new QLabel(SslPage::kAcknowledgement, this);
  acknowledgement->setObjectName("acknowledgement");
  acknowledgement->setWordWrap(true);
  top->addWidget(acknowledgement);
  top->addStretch(1);

  connect(generate_button_, &QPushButton::clicked, this, [this] { page_.GenerateCertificate(); });
  connect(ca_button_, &QPushButton::clicked, this, [this] { page_.RequestFromCa(); });
  page_.run_dialog = [this](SslCertificateDialog& dialog) {
    RelaunchBlocker modal;
    SslCertificateDialogView view(dialog, this);
    return view.exec() == QDialog::Accepted;
  };
  page_.on_refresh = [this] { Refresh(); };
  Refresh();
}

SslView::~SslView() {
  page_.on_refresh = nullptr;
  page_.run_dialog = nullptr;
}

void SslView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  page_.Activated();
}

void SslView::Refresh() {
  for (int i = 0; i < 3; ++i) {
    lines_[i]->setText(QString::fromStdString(page_.line(i + 1)));
    lines_[i]->setVisible(!page_.line(i + 1).empty());
  }
  ca_button_->setVisible(page_.ca_button_visible());
}

}  // namespace control
