/*
 * Supplies helpers that make named link dialog widgets, and the routing group box. The box edits
 * the caller's route list and outbound flag through references: Pull writes the widget state into
 * them and Refresh redraws from them. Both buttons pull, change the list and then refresh, in that
 * order.
 */
#include "control/qt/link_dialog_widgets.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>

#include "control/model/prompter.h"
#include "control/model/property_sheet.h"
#include "control/model/smsc_page.h"

namespace control {

// A page that is not on a sheet falls back to the program-wide prompter.
Prompter& LinkPrompter(SmscPage& page) {
  return page.sheet() ? page.sheet()->prompter() : ProgramPrompter();
}

QLineEdit* LinkEdit(const char* name, const std::string& text, int max_length, QWidget* parent) {
  auto* edit = new QLineEdit(QString::fromStdString(text), parent);
  edit->setObjectName(name);
  // Text beyond the limit is cut here, so with a limit of 5 a stored "123456" shows as "12345",
  // and that is what is read back.
  edit->setMaxLength(max_length);
  return edit;
}

QCheckBox* LinkBox(const char* text, const char* name, bool on, QWidget* parent) {
  auto* box = new QCheckBox(text, parent);
  box->setObjectName(name);
  box->setChecked(on);
  return box;
}

LinkRoutesBox::LinkRoutesBox(RouteList& routes, bool& any_outbound, Prompter& prompter,
                             QWidget* parent)
    : QGroupBox("Routing", parent), routes_(routes), any_outbound_(any_outbound), prompter_(prompter) {
  auto* grid = new QGridLayout(this);
  any_ = new QCheckBox("Support any outbound message traffic", this);
  any_->setObjectName("anyOutboundBox");
  field_ = new QLineEdit(this);
  field_->setObjectName("routeField");
  field_->setMaxLength(499);
  list_ = new QListWidget(this);
  list_->setObjectName("routeList");
  auto* add = new QPushButton("&Add", this);
  add->setObjectName("routeAddButton");
  auto* remove = new QPushButton("&Remove", this);
  remove->setObjectName("routeRemoveButton");
  grid->addWidget(any_, 0, 0, 1, 3);
  grid->addWidget(new QLabel("Preferred SMSC Connection for:", this), 1, 0, 1, 3);
  grid->addWidget(field_, 2, 0);
  grid->addWidget(add, 2, 1);
  grid->addWidget(remove, 2, 2);
  grid->addWidget(list_, 3, 0, 1, 3);
  connect(add, &QPushButton::clicked, this, [this] {
    // Refresh sets the check box and selection from the bound values, so without this Pull a
    // change made since the last one would be undone.
    Pull();
    const std::string refused = routes_.Add(field_->text().toStdString());
    // An empty result means the entry was taken; otherwise it is the message to show, and the
    // field keeps its text for correction.
    if (!refused.empty()) {
      prompter_.Ask(refused, PromptButtons::kOk, PromptIcon::kError);
    } else {
      field_->clear();
    }
    Refresh();
  });
  connect(remove, &QPushButton::clicked, this, [this] {
    // Remove gets no index, so the row selected on screen has to reach routes_.selected first.
    Pull();
    routes_.Remove();
    Refresh();
  });
  Refresh();
}

void LinkRoutesBox::Refresh() {
  // Rebuilding the list moves its current row; the blocker keeps those interim changes from being
  // signalled.
  const QSignalBlocker quiet(list_);
  any_->setChecked(any_outbound_);
  list_->clear();
  for (const std::string& entry : routes_.entries) list_->addItem(QString::fromStdString(entry));
  list_->setCurrentRow(routes_.selected);
}

void LinkRoutesBox::Pull() {
  any_outbound_ = any_->isChecked();
  // The row is -1 when nothing is selected, and Refresh passing -1 back clears the selection.
  routes_.selected = list_->currentRow();
}

}  // namespace control
