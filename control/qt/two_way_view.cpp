#include "control/qt/two_way_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <functional>
#include <utility>

namespace control {

namespace {

const char* ObjectName(TwoWayPage::Control control) {
  static const char* const kNames[TwoWayPage::kControlCount] = {
      "receiveSms", "receiveMms", "mmsUrl",    "charset", "commandList", "edit",
      "remove",     "add",        "reset",     "prefix",  "command",     "phones",
      "response",   "phpEnable",  "phpRemote", "viewSms", "viewMms"};
  return kNames[control];
}

// An entry's tab-separated fields as the table's columns.
QStringList Columns(const std::string& entry) {
  QStringList columns = QString::fromStdString(entry).split('\t');
  while (columns.size() < 4) columns << QString();
  return columns;
}

}  // namespace

TwoWayView::TwoWayView(TwoWayPage& page, QWidget* parent) : QWidget(parent), page_(page) {
  setObjectName("twoWayPage");
  auto* top = new QVBoxLayout(this);

  auto box = [this](TwoWayPage::Control control, const char* label) {
    auto* b = new QCheckBox(label, this);
    b->setObjectName(ObjectName(control));
    widgets_[control] = b;
    connect(b, &QCheckBox::toggled, this,
            [this, control](bool on) { page_.SetChecked(control, on); });
    return b;
  };
  auto field = [this](TwoWayPage::Control control, const char* label) {
    auto* edit = new QLineEdit(this);
    edit->setObjectName(ObjectName(control));
    widgets_[control] = edit;
    if (label) labels_[control] = new QLabel(label, this);
    connect(edit, &QLineEdit::textEdited, this,
            [this, control](const QString& text) { page_.SetText(control, text.toStdString()); });
    return edit;
  };
  auto button = [this](TwoWayPage::Control control, const char* label, std::function<void()> act) {
    auto* b = new QPushButton(label, this);
    b->setObjectName(ObjectName(control));
    widgets_[control] = b;
    connect(b, &QPushButton::clicked, this, std::move(act));
    return b;
  };

  auto* sms_line = new QHBoxLayout;
  sms_line->addWidget(box(TwoWayPage::kReceiveSms, "Process Received SMS Messages"));
  sms_line->addStretch(1);
  sms_line->addWidget(button(TwoWayPage::kViewSms, "View", [this] { page_.ViewReceivedSms(); }));
  top->addLayout(sms_line);

  table_label_ = new QLabel("Received SMS Command Table", this);
  top->addWidget(table_label_);
  auto* table = new QTreeWidget(this);
  table->setObjectName(ObjectName(TwoWayPage::kCommandList));
  table->setRootIsDecorated(false);
  table->setHeaderLabels({"Prefix", "Command to Execute", "Response", "Phone Number(s)"});
  table->header()->setStretchLastSection(false);
  table->header()->setSectionResizeMode(1, QHeaderView::Stretch);
  table->setMinimumHeight(110);
  widgets_[TwoWayPage::kCommandList] = table;
  connect(table, &QTreeWidget::currentItemChanged, this, [this, table] {
    const int row = table->indexOfTopLevelItem(table->currentItem());
    if (row >= 0 && static_cast<size_t>(row) != page_.selection())
      page_.Select(static_cast<size_t>(row));
  });
  connect(table, &QTreeWidget::itemDoubleClicked, this, [this] { page_.EditSelected(); });
  top->addWidget(table);

  auto* list_buttons = new QHBoxLayout;
  list_buttons->addStretch(1);
  list_buttons->addWidget(button(TwoWayPage::kEdit, "Edit", [this] { page_.EditSelected(); }));
  list_buttons->addWidget(
      button(TwoWayPage::kRemove, "Remove", [this] { page_.RemoveSelected(); }));
  top->addLayout(list_buttons);

  auto* entry = new QGridLayout;
  int row = 0;
  for (const auto& [control, label] :
       {std::pair{TwoWayPage::kPrefix, "SMS Command Prefix:"},
        std::pair{TwoWayPage::kCommand, "Command to Execute:"},
        std::pair{TwoWayPage::kPhones, "Receive Phone Number(s):"}}) {
    QLineEdit* edit = field(control, label);
    entry->addWidget(labels_[control], row, 0);
    entry->addWidget(edit, row++, 1);
  }
  entry->addWidget(box(TwoWayPage::kResponse, "Command returns response text"), row++, 1);
  // The buttons on a line of their own keep the page as narrow as the sheet's other pages.
  auto* entry_buttons = new QHBoxLayout;
  entry_buttons->addStretch(1);
  auto* add = new QPushButton("Add", this);
  add->setObjectName(ObjectName(TwoWayPage::kAdd));
  widgets_[TwoWayPage::kAdd] = add;
  connect(add, &QPushButton::clicked, this, [this] { page_.Add(); });
  entry_buttons->addWidget(add);
  entry_buttons->addWidget(button(TwoWayPage::kReset, "Reset", [this] { page_.Reset(); }));
  entry->addLayout(entry_buttons, row, 1);
  top->addLayout(entry);

  auto* charset_line = new QHBoxLayout;
  auto* charset = new QComboBox(this);
  charset->setObjectName(ObjectName(TwoWayPage::kCharset));
  widgets_[TwoWayPage::kCharset] = charset;
  labels_[TwoWayPage::kCharset] = new QLabel("Character Set:", this);
  connect(charset, &QComboBox::activated, this,
          [this](int index) { page_.SelectCharset(static_cast<size_t>(index)); });
  charset_line->addWidget(labels_[TwoWayPage::kCharset]);
  charset_line->addWidget(charset);
  charset_line->addStretch(1);
  top->addLayout(charset_line);

  auto* mms_line = new QHBoxLayout;
  mms_line->addWidget(box(TwoWayPage::kReceiveMms, "Process received MMS Messages"));
  mms_line->addStretch(1);
  mms_line->addWidget(button(TwoWayPage::kViewMms, "View", [this] { page_.ViewReceivedMms(); }));
  top->addLayout(mms_line);
  auto* url_line = new QHBoxLayout;
  QLineEdit* url = field(TwoWayPage::kMmsUrl, "HTTP Post URL for MMS:");
  url->setMaxLength(260);
  url_line->addWidget(labels_[TwoWayPage::kMmsUrl]);
  url_line->addWidget(url);
  top->addLayout(url_line);

  auto* php = new QGroupBox(this);
  auto* php_layout = new QVBoxLayout(php);
  php_layout->addWidget(box(TwoWayPage::kPhpEnable, "Enable Local PHP Processing"));
  php_label_ = new QLabel(php);
  php_label_->setObjectName("phpLabel");
  php_layout->addWidget(php_label_);
  php_layout->addWidget(box(TwoWayPage::kPhpRemote, "Allow External Web Access to PHP Scripts"));
  top->addWidget(php);
  top->addStretch(1);

  page_.on_refresh = [this] { Refresh(); };
  page_.on_focus = [this](TwoWayPage::Control control) {
    if (widgets_[control]) widgets_[control]->setFocus();
  };
  Refresh();
}

TwoWayView::~TwoWayView() {
  page_.on_refresh = nullptr;
  page_.on_focus = nullptr;
}

void TwoWayView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  page_.Activated();
}

void TwoWayView::FillTable() {
  auto* table = static_cast<QTreeWidget*>(widgets_[TwoWayPage::kCommandList]);
  const QSignalBlocker quiet(table);
  const auto& commands = page_.commands();
  bool same = table->topLevelItemCount() == static_cast<int>(commands.size());
  for (int i = 0; same && i < table->topLevelItemCount(); ++i) {
    const QStringList columns = Columns(commands[static_cast<size_t>(i)]);
    for (int c = 0; same && c < 4; ++c) same = table->topLevelItem(i)->text(c) == columns[c];
  }
  if (!same) {
    table->clear();
    for (const std::string& entry : commands) {
      QStringList columns = Columns(entry);
      // A fifth field or more stays with the phone numbers, as stored.
      while (columns.size() > 4) columns[3] += '\t' + columns.takeAt(4);
      table->addTopLevelItem(new QTreeWidgetItem(columns));
    }
    table->resizeColumnToContents(0);
    table->resizeColumnToContents(2);
  }
  if (page_.selection() < commands.size())
    table->setCurrentItem(table->topLevelItem(static_cast<int>(page_.selection())));
  else
    table->setCurrentItem(nullptr);
}

void TwoWayView::Refresh() {
  for (int c = 0; c < TwoWayPage::kControlCount; ++c) {
    const auto control = static_cast<TwoWayPage::Control>(c);
    QWidget* w = widgets_[c];
    if (!w) continue;
    const QSignalBlocker quiet(w);
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
      const QString text = QString::fromStdString(page_.text(control));
      if (edit->text() != text) edit->setText(text);
    } else if (auto* check = qobject_cast<QCheckBox*>(w)) {
      check->setChecked(page_.checked(control));
    } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
      if (combo->count() != static_cast<int>(page_.charsets().size())) {
        combo->clear();
        for (const std::string& name : page_.charsets())
          combo->addItem(QString::fromStdString(name));
      }
      combo->setCurrentIndex(static_cast<int>(page_.charset_index()));
    }
    w->setVisible(page_.visible(control));
    w->setEnabled(page_.enabled(control));
    if (labels_[c]) labels_[c]->setEnabled(page_.enabled(control));
  }
  FillTable();
  table_label_->setEnabled(page_.enabled(TwoWayPage::kCommandList));
  php_label_->setText(QString::fromStdString(page_.php_label()));
}

}  // namespace control
