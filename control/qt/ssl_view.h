// The widgets of the SSL/TLS page and of its certificate request dialog.
#pragma once

#include <QDialog>
#include <QWidget>
#include <array>

#include "control/model/ssl_page.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace control {

// "Generate SSL/TLS Certificate": the subject fields over a SslCertificateDialog.
class SslCertificateDialogView : public QDialog {
 public:
  // dialog must outlive the view; its fields are shown as Open() filled them.
  SslCertificateDialogView(SslCertificateDialog& dialog, QWidget* parent);

  QLineEdit* field(SslCertificateDialog::Field which) const { return fields_[which]; }
  // "Generate Server Certificate": closes with Accepted once the model generated.
  void Generate();

 private:
  SslCertificateDialog& dialog_;
  std::array<QLineEdit*, SslCertificateDialog::kFieldCount> fields_{};
};

class SslView : public QWidget {
 public:
  // page must outlive the view. The view runs the request dialog for the page.
  SslView(SslPage& page, QWidget* parent);
  ~SslView() override;

  QLabel* line(int number) const { return lines_[number - 1]; }
  QPushButton* ca_button() const { return ca_button_; }
  QPushButton* generate_button() const { return generate_button_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Refresh();

  SslPage& page_;
  std::array<QLabel*, 3> lines_{};
  QPushButton* ca_button_ = nullptr;
  QPushButton* generate_button_ = nullptr;
};

}  // namespace control
