/*
 * Puts two modal dialogs over their models, which hold the data while the widgets only mirror it.
 * The event log dialog polls its viewer with a timer and adds the new lines to its list. The alert
 * dialog sends clicks and typing to its model and redraws boxes and enabled states from it. Both
 * hang a callback on the model's on_refresh while they exist and take it off in the destructor,
 * since the model lives longer.
 */
#include "control/qt/event_log_dialogs.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace control {

EventLogDialog::EventLogDialog(EventLogViewer& viewer, QWidget* parent)
    : QDialog(parent), viewer_(viewer) {
  setObjectName("eventLogDialog");
  setWindowTitle("Event Log");
  auto* layout = new QVBoxLayout(this);
  list_ = new QListWidget(this);
  list_->setObjectName("eventList");
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  layout->addWidget(list_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  clear_ = buttons->addButton("Clear Event Log", QDialogButtonBox::ActionRole);
  clear_->setObjectName("clearEventLog");
  layout->addWidget(buttons);
  // OK and Cancel both just close this dialog; there is nothing to store.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(clear_, &QPushButton::clicked, this, [this] { viewer_.Clear(); });
  viewer_.on_refresh = [this] { Fill(); };
  viewer_.Open();
  // Shows what Open read without relying on on_refresh; a repeated Fill adds nothing, because
  // fresh is then 0.
  Fill();
  // As a child of the dialog the timer is destroyed with it, which ends the polling.
  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, [this] { viewer_.Refresh(); });
  timer_->start(static_cast<int>(EventLogViewer::kTimerMillis));
  resize(640, 360);
}

EventLogDialog::~EventLogDialog() {
  // The callback captures this and must not survive the dialog.
  viewer_.on_refresh = nullptr;
}

void EventLogDialog::Fill() {
  // Lines are only ever added at the top, unless the list was emptied.
  const size_t shown = static_cast<size_t>(list_->count());
  // Fewer lines than rows means the log was emptied. The rows must go first, as the unsigned
  // subtraction below would otherwise wrap to a huge count.
  if (shown > viewer_.line_count()) list_->clear();
  const size_t fresh = viewer_.line_count() - static_cast<size_t>(list_->count());
  // Testing before the decrement lets the unsigned index reach 0 and stop; with fresh at 0 the
  // body never runs.
  for (size_t i = fresh; i-- > 0;)
    list_->insertItem(0, QString::fromStdString(viewer_.line(i)));
}

AlertDialog::AlertDialog(AlertSettingsDialog& model, QWidget* parent)
    : QDialog(parent), model_(model) {
  setObjectName("alertDialog");
  setWindowTitle("E-Mail System Alerts");
  // Init comes before any getter is read, so that the fields below start from the stored settings.
  model_.Init();
  auto* grid = new QGridLayout(this);
  enable_ = new QCheckBox("Enable E-Mail System Alerts", this);
  recipient_label_ = new QLabel("Send Alerts to:", this);
  recipient_ = new QLineEdit(this);
  sender_label_ = new QLabel("Alert Sender Address:", this);
  sender_ = new QLineEdit(this);
  info_ = new QCheckBox("Enable Informational Alerts", this);
  warning_ = new QCheckBox("Enable Warning Alerts", this);
  error_ = new QCheckBox("Enable Error Alerts", this);
  queue_ = new QCheckBox("Enable Message Queue Size Alert", this);
  threshold_label_ = new QLabel("Queue Size Alert Threshold:", this);
  threshold_ = new QLineEdit(this);
  grid->addWidget(enable_, 0, 0, 1, 2);
  grid->addWidget(recipient_label_, 1, 0);
  grid->addWidget(recipient_, 1, 1);
  grid->addWidget(sender_label_, 2, 0);
  grid->addWidget(sender_, 2, 1);
  grid->addWidget(info_, 3, 0, 1, 2);
  grid->addWidget(warning_, 4, 0, 1, 2);
  grid->addWidget(error_, 5, 0, 1, 2);
  grid->addWidget(queue_, 6, 0, 1, 2);
  grid->addWidget(threshold_label_, 7, 0);
  grid->addWidget(threshold_, 7, 1);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  grid->addWidget(buttons, 8, 0, 1, 2);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  // The text fields are filled only here; Show leaves them alone, so a refresh does not disturb
  // what the user is typing.
  recipient_->setText(QString::fromStdString(model_.recipient()));
  sender_->setText(QString::fromStdString(model_.sender()));
  threshold_->setText(QString::fromStdString(model_.threshold()));
  // textEdited fires for typing but not for setText, so filling a field from code never writes
  // back to the model.
  connect(recipient_, &QLineEdit::textEdited, this,
          [this](const QString& t) { model_.SetRecipient(t.toStdString()); });
  connect(sender_, &QLineEdit::textEdited, this,
          [this](const QString& t) { model_.SetSender(t.toStdString()); });
  connect(threshold_, &QLineEdit::textEdited, this,
          [this](const QString& t) { model_.SetThreshold(t.toStdString()); });
  // clicked, not toggled: only the user's clicks reach the model.
  connect(enable_, &QCheckBox::clicked, this, [this](bool on) { model_.ClickEnableAlerts(on); });
  connect(queue_, &QCheckBox::clicked, this, [this](bool on) { model_.ClickQueueAlert(on); });
  connect(warning_, &QCheckBox::clicked, this, [this](bool on) { model_.ClickSendWarning(on); });
  connect(info_, &QCheckBox::clicked, this, [this](bool on) {
    model_.ClickSendInfo(on);
    // Redraws from the model after the click, so the boxes show the state the model settled on
    // rather than the one Qt toggled.
    Show();
  });
  connect(error_, &QCheckBox::clicked, this, [this](bool on) {
    model_.ClickSendError(on);
    Show();
  });
  model_.on_refresh = [this] { Show(); };
  Show();
}

AlertDialog::~AlertDialog() {
  // The model outlives the dialog, and its callback would reach destroyed widgets.
  model_.on_refresh = nullptr;
}

// Gives nullptr for an id that is not a check box, such as a label or a text field, so callers
// must pass a box id or test the result.
QCheckBox* AlertDialog::box(AlertSettingsDialog::Control id) const {
  switch (id) {
    case AlertSettingsDialog::kEnableAlerts:
      return enable_;
    case AlertSettingsDialog::kSendInfo:
      return info_;
    case AlertSettingsDialog::kSendWarning:
      return warning_;
    case AlertSettingsDialog::kSendError:
      return error_;
    case AlertSettingsDialog::kQueueAlert:
      return queue_;
    default:
      return nullptr;
  }
}

// The counterpart of box() for the three text fields; other ids give nullptr.
QLineEdit* AlertDialog::edit(AlertSettingsDialog::Control id) const {
  switch (id) {
    case AlertSettingsDialog::kRecipient:
      return recipient_;
    case AlertSettingsDialog::kSender:
      return sender_;
    case AlertSettingsDialog::kThreshold:
      return threshold_;
    default:
      return nullptr;
  }
}

// The OK button is connected to QDialog::accept, which is virtual, so the click lands here. When
// Ok() returns false the dialog stays open with its entries intact.
void AlertDialog::accept() {
  if (model_.Ok()) QDialog::accept();
}

// Copies the checked states first, then the enabled states, from the model. Each label has its own
// control id beside its field's, so the model decides about both.
void AlertDialog::Show() {
  const std::pair<QCheckBox*, bool> boxes[] = {
      {enable_, model_.enable_alerts()}, {info_, model_.send_info()},
      {warning_, model_.send_warning()}, {error_, model_.send_error()},
      {queue_, model_.queue_alert()}};
  for (const auto& [box, on] : boxes) {
    // Keeps toggled quiet while the state is copied; setChecked does not emit clicked in any case.
    const QSignalBlocker quiet(box);
    box->setChecked(on);
  }
  using C = AlertSettingsDialog;
  const std::pair<QWidget*, C::Control> widgets[] = {
      {recipient_label_, C::kRecipientLabel}, {recipient_, C::kRecipient},
      {sender_label_, C::kSenderLabel},       {sender_, C::kSender},
      {info_, C::kSendInfo},                  {warning_, C::kSendWarning},
      {error_, C::kSendError},                {queue_, C::kQueueAlert},
      {threshold_label_, C::kThresholdLabel}, {threshold_, C::kThreshold}};
  for (const auto& [widget, id] : widgets) widget->setEnabled(model_.enabled(id));
}

}  // namespace control
