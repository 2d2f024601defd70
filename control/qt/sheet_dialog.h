// The property sheet window: one tab per page of the model, and OK, Cancel, Apply and Help.
// Every button and the close box go through the model's page protocol.
#pragma once

#include <QDialog>
#include <QDialogButtonBox>

#include "control/model/property_sheet.h"

class QTabWidget;
class QPushButton;

namespace control {

class SheetDialog : public QDialog {
 public:
  // Shows the pages of sheet (which must outlive the window), opening on page start. Creates the
  // pages of the model.
  SheetDialog(PropertySheet& sheet, size_t start, QWidget* parent = nullptr);
  ~SheetDialog() override;

  QTabWidget* tabs() const { return tabs_; }
  QPushButton* button(QDialogButtonBox::StandardButton which) const;

 protected:
  // Cancel, Esc and the close box: the active page's cancel question first.
  void reject() override;

 private:
  void Refresh();

  PropertySheet& sheet_;
  QTabWidget* tabs_ = nullptr;
  QDialogButtonBox* buttons_ = nullptr;
  bool refreshing_ = false;
};

}  // namespace control
