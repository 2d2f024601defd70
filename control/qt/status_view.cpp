#include "control/qt/status_view.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStringList>
#include <QVBoxLayout>

#include "control/qt/event_log_dialogs.h"

namespace control {

namespace {

QLabel* AddLabel(std::map<int, QWidget*>& controls, int id, const char* text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString("control%1").arg(id));
  controls[id] = label;
  return label;
}

QCheckBox* AddBox(std::map<int, QWidget*>& controls, int id, QWidget* parent) {
  auto* box = new QCheckBox("Run as a service", parent);
  box->setObjectName(QString("control%1").arg(id));
  controls[id] = box;
  return box;
}

QPushButton* AddButton(std::map<int, QWidget*>& controls, int id, const char* text,
                       QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QString("control%1").arg(id));
  controls[id] = button;
  return button;
}

// Red text on the window's own background, or the default colours.
void Colour(QWidget* widget, bool red) {
  QPalette palette = widget->parentWidget() ? widget->parentWidget()->palette() : QPalette();
  if (red) palette.setColor(QPalette::WindowText, QColor(255, 0, 0));
  widget->setPalette(palette);
}

// Applies the model's texts, enabling and ticks to the widgets.
void Show(const ServiceControlsPage& page, const std::map<int, QWidget*>& controls) {
  for (const auto& [id, widget] : controls) {
    widget->setEnabled(page.enabled(id));
    if (auto* box = qobject_cast<QCheckBox*>(widget)) {
      const QSignalBlocker quiet(box);
      box->setChecked(page.checked(id));
    }
  }
}

void SetLabelText(const std::map<int, QWidget*>& controls, int id, const std::string& text) {
  auto it = controls.find(id);
  if (it == controls.end()) return;
  auto* label = qobject_cast<QLabel*>(it->second);
  const QString shown = QString::fromStdString(text);
  if (label && label->text() != shown) label->setText(shown);
}

// The check boxes and Start/Stop buttons of both services to the page's clicks.
template <typename Page>
void ConnectServiceControls(QWidget* view, Page& page, std::map<int, QWidget*>& controls) {
  auto connect_box = [&](int id, void (Page::*click)(bool)) {
    QObject::connect(static_cast<QCheckBox*>(controls[id]), &QCheckBox::clicked, view,
                     [&page, click](bool on) { (page.*click)(on); });
  };
  auto connect_button = [&](int id, void (Page::*click)()) {
    QObject::connect(static_cast<QPushButton*>(controls[id]), &QPushButton::clicked, view,
                     [&page, click] { (page.*click)(); });
  };
  connect_box(Page::kGatewayBox, &Page::ClickGatewayBox);
  connect_box(Page::kRelayBox, &Page::ClickRelayBox);
  connect_button(Page::kGatewayStart, &Page::ClickGatewayStart);
  connect_button(Page::kGatewayStop, &Page::ClickGatewayStop);
  connect_button(Page::kRelayStart, &Page::ClickRelayStart);
  connect_button(Page::kRelayStop, &Page::ClickRelayStop);
}

}  // namespace

void ShowEventLogDialog(QWidget* owner, Prompter& prompter) {
  EventLogViewer viewer(prompter);
  EventLogDialog dialog(viewer, owner);
  dialog.exec();
}

void ShowAlertDialog(QWidget* owner, const std::string& parlen_ini, Prompter& prompter) {
  AlertSettingsDialog model(parlen_ini, prompter);
  AlertDialog dialog(model, owner);
  dialog.exec();
}

void ShowLogFilesDialog(QWidget* owner, StatusPage& page) {
  QStringList filters;
  for (const auto& [name, pattern] : LogFileFilters())
    filters << QString::fromStdString(name + " (" + pattern + ")");
  QFileDialog dialog(owner, "View Log Files",
                     QString::fromStdString(StatusPage::LogFilesDirectory()));
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  // Without QDir::CaseSensitive the filters match "SMSOUT-20261229.LOG" as "smsout*.log".
  dialog.setFilter(QDir::AllEntries | QDir::AllDirs | QDir::NoDot);
  dialog.setNameFilters(filters);
  dialog.selectNameFilter(filters.front());
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  page.OpenLogFile(dialog.selectedFiles().front().toStdString());
}

// ---------------------------------------------------------------------------------------------

StatusView::StatusView(StatusPage& page, QWidget* parent) : QWidget(parent), page_(page) {
  setObjectName("statusPage");
  auto* layout = new QVBoxLayout(this);

  auto* services = new QGridLayout;
  AddLabel(controls_, StatusPage::kGatewayLabel, "SMS Gateway Service:", this);
  AddBox(controls_, StatusPage::kGatewayBox, this);
  AddLabel(controls_, StatusPage::kGatewayState, "", this);
  AddButton(controls_, StatusPage::kGatewayStart, "Start", this);
  AddButton(controls_, StatusPage::kGatewayStop, "Stop", this);
  AddLabel(controls_, StatusPage::kRelayLabel, "Tolvex Service:", this);
  AddBox(controls_, StatusPage::kRelayBox, this);
  AddLabel(controls_, StatusPage::kRelayState, "", this);
  AddButton(controls_, StatusPage::kRelayStart, "Start", this);
  AddButton(controls_, StatusPage::kRelayStop, "Stop", this);
  const int service_rows[2][5] = {
      {StatusPage::kGatewayLabel, StatusPage::kGatewayBox, StatusPage::kGatewayState,
       StatusPage::kGatewayStart, StatusPage::kGatewayStop},
      {StatusPage::kRelayLabel, StatusPage::kRelayBox, StatusPage::kRelayState,
       StatusPage::kRelayStart, StatusPage::kRelayStop}};
  // Each state on the line below its service, so the page is no wider than the others.
  for (int r = 0; r < 2; ++r) {
    services->addWidget(controls_[service_rows[r][0]], 2 * r, 0);
    services->addWidget(controls_[service_rows[r][1]], 2 * r, 1);
    services->addWidget(controls_[service_rows[r][3]], 2 * r, 3);
    services->addWidget(controls_[service_rows[r][4]], 2 * r, 4);
    auto* state = static_cast<QLabel*>(controls_[service_rows[r][2]]);
    state->setWordWrap(true);
    services->addWidget(state, 2 * r + 1, 0, 1, 5);
  }
  services->setColumnStretch(2, 1);
  layout->addLayout(services);

  auto* health = new QGridLayout;
  health->addWidget(AddLabel(controls_, StatusPage::kSmscLabel, "SMSC/Tolvex Status:", this), 0,
                    0);
  health->addWidget(AddLabel(controls_, StatusPage::kSmscState, "", this), 0, 1);
  QLabel* errors = AddLabel(controls_, StatusPage::kSmscErrors, "", this);
  errors->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  errors->setWordWrap(true);
  errors->setMinimumHeight(errors->fontMetrics().lineSpacing() * 5);
  health->addWidget(errors, 1, 0, 1, 2);
  health->setColumnStretch(1, 1);
  layout->addLayout(health);

  auto* figures = new QGridLayout;
  figures->addWidget(AddLabel(controls_, 110, "Today", this), 0, 1, Qt::AlignRight);
  figures->addWidget(AddLabel(controls_, 111, "Last 7", this), 0, 2, Qt::AlignRight);
  figures->addWidget(AddLabel(controls_, 112, "Last 30", this), 0, 3, Qt::AlignRight);
  figures->addWidget(AddLabel(controls_, StatusPage::kQueueLabel, "Outbound SMS Queue:", this), 1,
                     0);
  figures->addWidget(AddLabel(controls_, StatusPage::kQueueValue, "", this), 1, 1, Qt::AlignRight);
  figures->addWidget(AddButton(controls_, StatusPage::kQueueView, "View", this), 1, 4);
  figures->addWidget(AddLabel(controls_, StatusPage::kSmppLabel, "SMPP Client Connections:", this),
                     2, 0);
  figures->addWidget(AddLabel(controls_, StatusPage::kSmppValue, "", this), 2, 1, Qt::AlignRight);
  figures->addWidget(AddButton(controls_, StatusPage::kSmppView, "View", this), 2, 4);
  int line = 3;
  for (const StatusCounterRow& counter : StatusCounterRows()) {
    auto* label = new QLabel(counter.label, this);
    figures->addWidget(label, line, 0);
    for (int c = 0; c < 3; ++c)
      figures->addWidget(AddLabel(controls_, counter.ids[c], "", this), line, c + 1,
                         Qt::AlignRight);
    ++line;
  }
  figures->setColumnMinimumWidth(1, 70);
  figures->setColumnMinimumWidth(2, 70);
  figures->setColumnMinimumWidth(3, 70);
  figures->setColumnStretch(5, 1);
  layout->addLayout(figures);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(AddButton(controls_, StatusPage::kViewLogFiles, "View Log Files", this));
  buttons->addWidget(AddButton(controls_, StatusPage::kEventLog, "Event Log", this));
  buttons->addWidget(AddButton(controls_, StatusPage::kManageAlerts, "Manage Alerts", this));
  buttons->addStretch(1);
  layout->addLayout(buttons);
  layout->addStretch(1);

  ConnectServiceControls<StatusPage>(this, page_, controls_);
  auto button = [this](int id) { return static_cast<QPushButton*>(controls_[id]); };
  connect(button(StatusPage::kQueueView), &QPushButton::clicked, this,
          [this] { page_.ClickQueueView(); });
  connect(button(StatusPage::kSmppView), &QPushButton::clicked, this,
          [this] { page_.ClickSmppView(); });
  connect(button(StatusPage::kViewLogFiles), &QPushButton::clicked, this,
          [this] { ShowLogFilesDialog(this, page_); });
  connect(button(StatusPage::kEventLog), &QPushButton::clicked, this,
          [this] { ShowEventLogDialog(this, page_.prompter()); });
  connect(button(StatusPage::kManageAlerts), &QPushButton::clicked, this,
          [this] { ShowAlertDialog(this, page_.ParlenIni(), page_.prompter()); });
  page_.on_refresh = [this] { Refresh(); };
  Refresh();
}

StatusView::~StatusView() {
  page_.on_refresh = nullptr;
}

QWidget* StatusView::control(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

void StatusView::Refresh() {
  Show(page_, controls_);
  for (const auto& [id, widget] : controls_) {
    if (page_.text_sets(id) > 0) SetLabelText(controls_, id, page_.text(id));
    Colour(widget, page_.red(id));
  }
}

// ---------------------------------------------------------------------------------------------

ServiceView::ServiceView(ServicePage& page, QWidget* parent) : QWidget(parent), page_(page) {
  setObjectName("servicePage");
  auto* layout = new QVBoxLayout(this);
  auto* group = new QGroupBox("Service Settings", this);
  auto* grid = new QGridLayout(group);
  const int rows[2][4] = {{ServicePage::kGatewayLabel, ServicePage::kGatewayBox,
                           ServicePage::kGatewayStart, ServicePage::kGatewayStop},
                          {ServicePage::kRelayLabel, ServicePage::kRelayBox,
                           ServicePage::kRelayStart, ServicePage::kRelayStop}};
  const char* labels[2] = {"SMS Gateway Service:", "Tolvex Service:"};
  for (int r = 0; r < 2; ++r) {
    grid->addWidget(AddLabel(controls_, rows[r][0], labels[r], group), r, 0);
    grid->addWidget(AddBox(controls_, rows[r][1], group), r, 1);
    grid->addWidget(AddButton(controls_, rows[r][2], "Start", group), r, 2);
    grid->addWidget(AddButton(controls_, rows[r][3], "Stop", group), r, 3);
  }
  layout->addWidget(group);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(AddButton(controls_, ServicePage::kEventLog, "Event Log", this));
  buttons->addWidget(AddButton(controls_, ServicePage::kManageAlerts, "Manage Alerts", this));
  buttons->addStretch(1);
  layout->addLayout(buttons);
  layout->addStretch(1);

  ConnectServiceControls<ServicePage>(this, page_, controls_);
  auto button = [this](int id) { return static_cast<QPushButton*>(controls_[id]); };
  connect(button(ServicePage::kEventLog), &QPushButton::clicked, this,
          [this] { ShowEventLogDialog(this, page_.prompter()); });
  connect(button(ServicePage::kManageAlerts), &QPushButton::clicked, this,
          [this] { ShowAlertDialog(this, page_.ParlenIni(), page_.prompter()); });
  page_.on_refresh = [this] { Refresh(); };
  Refresh();
}

ServiceView::~ServiceView() {
  page_.on_refresh = nullptr;
}

QWidget* ServiceView::control(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

void ServiceView::Refresh() {
  Show(page_, controls_);
}

}  // namespace control
