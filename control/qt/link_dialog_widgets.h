// Widgets the link dialogs share: named fields and boxes, and the "Routing" group ("Support any
// outbound message traffic" and the "Preferred SMSC Connection for:" list with its field,
// "&Add" and "&Remove").
#pragma once

#include <QDialog>
#include <QGroupBox>
#include <string>

#include "control/model/link_dialog_values.h"

class QCheckBox;
class QLineEdit;
class QListWidget;

namespace control {

class Prompter;
class SmscPage;

// The boxes of a dialog the page opens: the sheet's prompter, else the program's.
Prompter& LinkPrompter(SmscPage& page);

// Runs a link dialog for the SMSC page's hook: a "TEST:" text runs OK at once and shows the
// dialog only when that fails; on OK text gets the entry text.
template <typename View, typename Model>
bool RunLinkDialog(QWidget* owner, Model& model, std::string& text) {
  bool ok = model.test_mode() && model.Ok();
  if (!ok) {
    View view(model, owner);
    ok = view.exec() == QDialog::Accepted;
  }
  if (ok) text = model.result();
  return ok;
}

// A line edit named for the tests, holding text, at most max_length characters.
QLineEdit* LinkEdit(const char* name, const std::string& text, int max_length, QWidget* parent);
QCheckBox* LinkBox(const char* text, const char* name, bool on, QWidget* parent);

class LinkRoutesBox : public QGroupBox {
 public:
  LinkRoutesBox(RouteList& routes, bool& any_outbound, Prompter& prompter, QWidget* parent);
  // Shows the model's state again.
  void Refresh();
  // Takes the box's state into the model.
  void Pull();

 private:
  RouteList& routes_;
  bool& any_outbound_;
  Prompter& prompter_;
  QCheckBox* any_ = nullptr;
  QLineEdit* field_ = nullptr;
  QListWidget* list_ = nullptr;
};

}  // namespace control
