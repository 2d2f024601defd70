// The "SMSC Connection Type" dialog the SMSC page's Add asks first: which kind of interface to
// define. The UCP/EMI and CIMD2 choices show only with their plug-ins.
#pragma once

#include <QDialog>

class QRadioButton;

namespace control {

class SmscTypeDialog : public QDialog {
 public:
  SmscTypeDialog(bool ucp_available, bool cimd_available, QWidget* parent);
  // 0 modem, 1 SMPP, 2 HTTP, 3 UCP, 4 CIMD by the ticked button; -1 when none is ticked.
  int Choice() const;

 private:
  QRadioButton* buttons_[5] = {};
  bool shown_[5] = {true, true, true, true, true};
};

// Runs the dialog modally: the choice on OK, -1 on Cancel.
int ChooseSmscType(QWidget* parent, bool ucp_available, bool cimd_available);

}  // namespace control
