// The widgets of the Status page and of the compact Service page: one widget per control id of
// the model, red where the model says so, and the dialogs their buttons open.
#pragma once

#include <QWidget>
#include <map>

#include "control/model/status_pages.h"

namespace control {

class StatusView : public QWidget {
 public:
  // page must outlive the view.
  StatusView(StatusPage& page, QWidget* parent);
  ~StatusView() override;

  // The widget of a control id (label, check box or button); null for an unknown id.
  QWidget* control(int id) const;

 private:
  void Refresh();

  StatusPage& page_;
  std::map<int, QWidget*> controls_;
};

class ServiceView : public QWidget {
 public:
  ServiceView(ServicePage& page, QWidget* parent);
  ~ServiceView() override;

  QWidget* control(int id) const;

 private:
  void Refresh();

  ServicePage& page_;
  std::map<int, QWidget*> controls_;
};

// The modal dialogs both pages open, owned by owner: the event viewer and the alert settings.
void ShowEventLogDialog(QWidget* owner, Prompter& prompter);
void ShowAlertDialog(QWidget* owner, const std::string& parlen_ini, Prompter& prompter);
// The "View Log Files" box: a chosen file goes to the page's shell "open".
void ShowLogFilesDialog(QWidget* owner, StatusPage& page);

}  // namespace control
