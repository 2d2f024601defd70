// The widgets of the web page: ports, listen address, switches, the two address lists and the
// admin login block.
#pragma once

#include <QWidget>
#include <array>

#include "control/model/web_page.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace control {

class WebView : public QWidget {
 public:
  // page must outlive the view.
  WebView(WebPage& page, QWidget* parent);
  ~WebView() override;

  // The widget of a control (null for one the page never has).
  QWidget* widget(WebPage::Control control) const { return widgets_[control]; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Refresh();
  QLineEdit* Field(WebPage::Control control, const char* label);
  QCheckBox* Box(WebPage::Control control, const char* label);

  WebPage& page_;
  std::array<QWidget*, WebPage::kControlCount> widgets_{};
  std::array<QLabel*, WebPage::kControlCount> labels_{};
};

}  // namespace control
