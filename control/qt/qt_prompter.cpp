#include "control/qt/qt_prompter.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>

#include "control/model/restart_watch.h"
#include "runtime/product_banner.h"

namespace control {

namespace {

QMessageBox::Icon IconOf(PromptIcon icon) {
  switch (icon) {
    case PromptIcon::kInformation:
      return QMessageBox::Information;
    case PromptIcon::kError:
      return QMessageBox::Critical;
    case PromptIcon::kQuestion:
      return QMessageBox::Question;
    case PromptIcon::kWarning:
      return QMessageBox::Warning;
    default:
      return QMessageBox::NoIcon;
  }
}

QMessageBox::StandardButtons ButtonsOf(PromptButtons buttons) {
  switch (buttons) {
    case PromptButtons::kYesNo:
      return QMessageBox::Yes | QMessageBox::No;
    case PromptButtons::kYesNoCancel:
      return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    case PromptButtons::kOkCancel:
      return QMessageBox::Ok | QMessageBox::Cancel;
    default:
      return QMessageBox::Ok;
  }
}

}  // namespace

PromptAnswer QtPrompter::Ask(const std::string& text, PromptButtons buttons, PromptIcon icon) {
  // Work on a progress box's worker thread asks too: the box is shown by the window thread.
  if (QThread::currentThread() != QCoreApplication::instance()->thread()) {
    PromptAnswer answer = PromptAnswer::kCancel;
    // The blocking connection holds the worker until the lambda has run, so capturing its locals
    // by reference is sound. On the window thread itself it would deadlock, hence the test above.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { answer = Ask(text, buttons, icon); },
        Qt::BlockingQueuedConnection);
    return answer;
  }
  RelaunchBlocker modal;
  QMessageBox box(IconOf(icon), QString::fromUtf8(kProductBanner), QString::fromUtf8(text),
                  ButtonsOf(buttons), QApplication::activeWindow());
  box.setObjectName("prompt");
  box.raise();
  box.activateWindow();
  switch (box.exec()) {
    case QMessageBox::Yes:
      return PromptAnswer::kYes;
    case QMessageBox::No:
      return PromptAnswer::kNo;
    case QMessageBox::Ok:
      return PromptAnswer::kOk;
    default:
      // Esc or the close box: the safe answer of each set of buttons.
      if (buttons == PromptButtons::kOk) return PromptAnswer::kOk;
      // A click on Cancel also ends here. Closing a yes/no box counts as No, closing a
      // yes/no/cancel box as Cancel.
      return buttons == PromptButtons::kYesNo ? PromptAnswer::kNo : PromptAnswer::kCancel;
  }
}

}  // namespace control
