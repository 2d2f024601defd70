/*
 * Lays out one row per debug log box and keeps it in step with the page model. A click goes
 * through SetChecked or OpenLog to the page; the page answers through on_refresh, and Refresh
 * copies its state back into the widgets.
 */
#include "control/qt/debug_log_view.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

namespace control {

DebugLogView::DebugLogView(DebugLogPage& page, QWidget* parent) : QWidget(parent), page_(page) {
  setObjectName("debugLogPage");
  auto* grid = new QGridLayout(this);
  auto* note = new QLabel(
      "A debug log records every step of its program. Switch it on only to trace a fault: it "
      "grows quickly and slows the program down.",
      this);
  note->setWordWrap(true);
  grid->addWidget(note, 0, 0, 1, 2);
  // Row 0 holds the note, so box b sits in row b + 1; the row after the last box takes the spare
  // height.
  for (int b = 0; b < DebugLogPage::kBoxCount; ++b) {
    const auto which = static_cast<DebugLogPage::Box>(b);
    boxes_[b] = new QCheckBox(QString::fromUtf8(DebugLogPage::Label(which)), this);
    boxes_[b]->setObjectName(QString("debugBox%1").arg(b));
    buttons_[b] = new QPushButton("View Log", this);
    buttons_[b]->setObjectName(QString("viewLogButton%1").arg(b));
    grid->addWidget(boxes_[b], b + 1, 0);
    grid->addWidget(buttons_[b], b + 1, 1);
    connect(boxes_[b], &QCheckBox::toggled, this,
            [this, which](bool on) { page_.SetChecked(which, on); });
    connect(buttons_[b], &QPushButton::clicked, this, [this, which] { page_.OpenLog(which); });
  }
  grid->setRowStretch(DebugLogPage::kBoxCount + 1, 1);
  page_.on_refresh = [this] { Refresh(); };
  Refresh();
}

DebugLogView::~DebugLogView() {
  // The page outlives the view, so a callback left in place would call Refresh on a destroyed
  // object.
  page_.on_refresh = nullptr;
}

void DebugLogView::Refresh() {
  for (int b = 0; b < DebugLogPage::kBoxCount; ++b) {
    const auto which = static_cast<DebugLogPage::Box>(b);
    // toggled is wired to SetChecked, so without the blocker this setChecked would write back into
    // the page during a refresh.
    const QSignalBlocker quiet(boxes_[b]);
    boxes_[b]->setChecked(page_.checked(which));
    buttons_[b]->setEnabled(page_.button_enabled(which));
  }
}

}  // namespace control
