#include "control/qt/message_list_dialogs.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "control/qt/row_table.h"
#include "runtime/data_directories.h"

namespace control {

namespace {

constexpr int kRefreshMillis = 60 * 1000;

void SetTextIfChanged(QLabel* label, const std::string& text) {
  const QString value = QString::fromStdString(text);
  if (label->text() != value) label->setText(value);
}

}  // namespace

int ShowOutboundQueueDialog(QWidget* parent) {
  MessageListWindow dialog(MessageListKind::kOutboundQueue, parent);
  return dialog.exec();
}

int ShowReceivedSmsDialog(QWidget* parent) {
  MessageListWindow dialog(MessageListKind::kReceivedSms, parent);
  return dialog.exec();
}

int ShowReceivedMmsDialog(QWidget* parent) {
  MessageListWindow dialog(MessageListKind::kReceivedMms, parent);
  return dialog.exec();
}

int ShowMmsDetailsDialog(const std::string& header_path, QWidget* parent) {
  MmsDetailsWindow dialog(header_path, parent);
  return dialog.exec();
}

MessageListWindow::MessageListWindow(MessageListKind kind, QWidget* parent, std::string directory)
    : QDialog(parent), model_(std::make_unique<MessageListDialog>(kind, std::move(directory))) {
  setObjectName("messageListDialog");
  setWindowTitle(QString::fromStdString(model_->Title()));
  auto* layout = new QVBoxLayout(this);
  status_ = new QLabel(this);
  status_->setObjectName("messageListStatus");
  layout->addWidget(status_);
  rows_ = new RowTableModel(*model_, this);
  table_ = MakeRowTableView(rows_, this);
  table_->setObjectName("messageList");
  table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  table_->setSortingEnabled(false);
  table_->horizontalHeader()->setSectionsClickable(true);
  layout->addWidget(table_);
  auto* buttons = new QHBoxLayout;
  view_ = new QPushButton("View", this);
  delete_ = new QPushButton("Delete", this);
  close_ = new QPushButton("Close", this);
  for (QPushButton* b : {view_, delete_}) b->setAutoDefault(false);
  close_->setDefault(true);
  buttons->addStretch();
  buttons->addWidget(view_);
  buttons->addWidget(delete_);
  buttons->addWidget(close_);
  layout->addLayout(buttons);

  connect(view_, &QPushButton::clicked, this, [this] { ViewSelected(); });
  connect(delete_, &QPushButton::clicked, this, [this] { DeleteSelected(); });
  connect(close_, &QPushButton::clicked, this, &QDialog::accept);
  connect(table_, &QTableView::doubleClicked, this, [this] { ViewSelected(); });
  connect(table_->horizontalHeader(), &QHeaderView::sectionClicked, this,
          [this](int column) { SortBy(column); });
  table_->installEventFilter(this);

  model_->Open();
  rows_->Reload();
  table_->clearSelection();
  table_->scrollToTop();
  ShowStatus();
  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, [this] { Refresh(); });
  timer_->start(kRefreshMillis);
  resize(860, 440);
}

MessageListWindow::~MessageListWindow() {
  timer_->stop();
  // The view asks the rows until it goes; the rows are the model's, which goes before the
  // dialog's children would.
  delete table_;
  delete rows_;
}

std::vector<size_t> MessageListWindow::SelectedRows() const {
  std::vector<size_t> rows;
  for (const QModelIndex& index : table_->selectionModel()->selectedRows())
    rows.push_back(static_cast<size_t>(index.row()));
  std::sort(rows.begin(), rows.end());
  return rows;
}

void MessageListWindow::Apply(const MessageListSelection& selection) {
  table_->clearSelection();
  if (selection.selected) {
    const QModelIndex index = rows_->index(static_cast<int>(*selection.selected), 0);
    table_->selectionModel()->setCurrentIndex(
        index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    table_->scrollTo(index);
  } else {
    table_->scrollToTop();
  }
}

void MessageListWindow::Refresh() {
  const MessageListSelection selection = model_->Refresh(SelectedRows());
  if (!selection.refreshed) return;
  rows_->Reload();
  Apply(selection);
  ShowStatus();
}

void MessageListWindow::SortBy(int column) {
  if (column < 0) return;
  const size_t count = model_->RowCount();
  const MessageListSelection selection =
      model_->SortByColumn(static_cast<size_t>(column), SelectedRows());
  if (count == 0) return;
  rows_->Reload();
  const int state = model_->sort_state();
  table_->horizontalHeader()->setSortIndicatorShown(true);
  table_->horizontalHeader()->setSortIndicator(
      (state < 0 ? -state : state) - 1, state < 0 ? Qt::DescendingOrder : Qt::AscendingOrder);
  Apply(selection);
}

void MessageListWindow::ViewSelected() {
  const std::string path = model_->View(SelectedRows());
  if (path.empty() || model_->kind() != MessageListKind::kReceivedMms) return;
  MmsDetailsWindow details(path, this, model_->directory());
  details.exec();
}

void MessageListWindow::DeleteSelected() {
  table_->setFocus();
  const std::vector<size_t> selected = SelectedRows();
  if (!model_->Delete(selected)) return;
  rows_->Reload();
  table_->clearSelection();
}

void MessageListWindow::ShowStatus() {
  SetTextIfChanged(status_, model_->StatusText());
}

bool MessageListWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == table_ && event->type() == QEvent::Resize) {
    // Each column but the last a sixth of the list; the last takes what is left.
    const int sixth = static_cast<QResizeEvent*>(event)->size().width() / 6;
    for (int c = 0; c + 1 < rows_->columnCount(); ++c) table_->setColumnWidth(c, sixth);
  }
  if (watched == table_ && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      ViewSelected();
      return true;
    }
    if (key == Qt::Key_Delete) {
      DeleteSelected();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

MmsDetailsWindow::MmsDetailsWindow(const std::string& header_path, QWidget* parent,
                                   std::string mms_in_dir)
    : QDialog(parent),
      mms_in_dir_(mms_in_dir.empty() ? GetMMSInDirectory() : std::move(mms_in_dir)) {
  setObjectName("mmsDetailsDialog");
  setWindowTitle("MMS Message Details");
  const MmsMessageDetails details = ReadMmsMessageDetails(header_path);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel("Message Header:", this));
  header_ = new QPlainTextEdit(this);
  header_->setObjectName("mmsHeader");
  header_->setReadOnly(true);
  header_->setLineWrapMode(QPlainTextEdit::NoWrap);
  header_->setPlainText(QString::fromStdString(details.header_text));
  layout->addWidget(header_, 2);
  layout->addWidget(new QLabel("Content Objects:", this));
  auto* row = new QHBoxLayout;
  parts_ = new QListWidget(this);
  parts_->setObjectName("mmsParts");
  for (const std::string& entry : details.parts) {
    const size_t tab = entry.find('\t');
    auto* item = new QListWidgetItem(QString::fromStdString(entry.substr(0, tab)), parts_);
    item->setData(Qt::UserRole, QString::fromStdString(entry));
    if (tab != std::string::npos) item->setToolTip(QString::fromStdString(entry.substr(tab + 1)));
  }
  if (parts_->count() > 0) parts_->setCurrentRow(0);
  row->addWidget(parts_, 1);
  view_ = new QPushButton("View", this);
  view_->setAutoDefault(false);
  row->addWidget(view_, 0, Qt::AlignTop);
  layout->addLayout(row, 1);
  auto* buttons = new QHBoxLayout;
  auto* ok = new QPushButton("OK", this);
  auto* cancel = new QPushButton("Cancel", this);
  ok->setDefault(true);
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(view_, &QPushButton::clicked, this, [this] { ViewSelected(); });
  connect(parts_, &QListWidget::itemDoubleClicked, this, [this] { ViewSelected(); });
  resize(460, 480);
}

void MmsDetailsWindow::ViewSelected() {
  const QListWidgetItem* item = parts_->currentItem();
  if (item == nullptr) return;
  ViewMmsPart(item->data(Qt::UserRole).toString().toStdString(), mms_in_dir_);
}

}  // namespace control
