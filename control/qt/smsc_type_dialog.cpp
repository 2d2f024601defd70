#include "control/qt/smsc_type_dialog.h"

#include <QDialogButtonBox>
#include <QRadioButton>
#include <QVBoxLayout>

namespace control {

SmscTypeDialog::SmscTypeDialog(bool ucp_available, bool cimd_available, QWidget* parent)
    : QDialog(parent) {
  setObjectName("smscTypeDialog");
  setWindowTitle("SMSC Connection Type");
  auto* layout = new QVBoxLayout(this);
  static constexpr const char* kTexts[] = {"GSM Phone or Modem", "SMPP over TCP/IP",
                                           "HTTP over TCP/IP", "UCP/EMI over TCP/IP",
                                           "CIMD2 over TCP/IP"};
  static constexpr const char* kNames[] = {"typeModem", "typeSmpp", "typeHttp", "typeUcp",
                                           "typeCimd"};
  for (int i = 0; i < 5; ++i) {
    buttons_[i] = new QRadioButton(kTexts[i], this);
    buttons_[i]->setObjectName(kNames[i]);
    layout->addWidget(buttons_[i]);
  }
  buttons_[0]->setChecked(true);
  shown_[3] = ucp_available;
  shown_[4] = cimd_available;
  buttons_[3]->setVisible(ucp_available);
  buttons_[4]->setVisible(cimd_available);
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(box);
}

int SmscTypeDialog::Choice() const {
  for (int i = 0; i < 5; ++i)
    if (shown_[i] && buttons_[i]->isChecked()) return i;
  return -1;
}

int ChooseSmscType(QWidget* parent, bool ucp_available, bool cimd_available) {
  SmscTypeDialog dialog(ucp_available, cimd_available, parent);
  return dialog.exec() == QDialog::Accepted ? dialog.Choice() : -1;
}

}  // namespace control
