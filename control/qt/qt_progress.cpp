#include "control/qt/qt_progress.h"

#include <QApplication>
#include <QEventLoop>
#include <QProgressDialog>
#include <QTimer>
#include <atomic>
#include <memory>

#include "control/model/restart_watch.h"
#include "runtime/product_banner.h"
#include "runtime/thread_frame.h"

namespace control {

namespace {

void RunInBox(const std::string& text, const std::function<void()>& work,
              std::atomic<bool>* cancel) {
  RelaunchBlocker busy;
  auto done = std::make_shared<std::atomic<bool>>(false);
  if (!StartFramedThread("ThreadProgressWork", [work, done] {
        work();
        done->store(true);
      })) {
    work();  // no thread to be had: the window waits, but the work is done
    return;
  }
  QProgressDialog box(QString::fromUtf8(text), QString(), 0, 0, QApplication::activeWindow());
  box.setObjectName("progress");
  box.setWindowTitle(QString::fromUtf8(kProductBanner));
  box.setWindowModality(Qt::ApplicationModal);
  box.setMinimumDuration(0);
  if (cancel) {
    // The box stays up after Cancel until the work has ended.
    box.setAutoClose(false);
    box.setAutoReset(false);
    box.setCancelButtonText(QObject::tr("Cancel"));
    QObject::connect(&box, &QProgressDialog::canceled, [cancel] { cancel->store(true); });
  } else {
    box.setCancelButton(nullptr);
  }
  box.show();
  QEventLoop loop;
  QTimer poll;
  // The worker may not touch widgets; the window thread looks for its end.
  QObject::connect(&poll, &QTimer::timeout, &loop, [&loop, done] {
    if (done->load()) loop.quit();
  });
  poll.start(20);
  if (!done->load()) loop.exec();
  box.close();
}

}  // namespace

void QtProgressRunner::Run(const std::string& text, const std::function<void()>& work) {
  RunInBox(text, work, nullptr);
}

void QtProgressRunner::RunCancellable(const std::string& text, const std::function<void()>& work,
                                      std::atomic<bool>* cancel) {
  RunInBox(text, work, cancel);
}

}  // namespace control
