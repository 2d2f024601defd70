#include "control/qt/sms_users_view.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>

#include "control/qt/row_table.h"
#include "control/qt/user_dialogs_view.h"

namespace control {

namespace {

constexpr qint64 kTypeAheadMillis = 1000;

QString Text(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

SmsUsersView::SmsUsersView(SmsUsersPage& page, QWidget* parent) : QWidget(parent), page_(page) {
  setObjectName("smsUsersPage");
  auto* top = new QVBoxLayout(this);

  auto* list_row = new QHBoxLayout;
  model_ = new RowTableModel(page_, this);
  list_ = MakeRowTableView(model_, this);
  list_->setObjectName("userList");
  list_->horizontalHeader()->hide();
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->installEventFilter(this);
  list_row->addWidget(list_, 1);
  auto* buttons = new QVBoxLayout;
  edit_ = new QPushButton("Edit...", this);
  add_ = new QPushButton("Add...", this);
  delete_ = new QPushButton("Delete", this);
  stats_ = new QPushButton("Stats...", this);
  refresh_ = new QPushButton("Refresh", this);
  for (QPushButton* b : {edit_, add_, delete_, stats_, refresh_}) buttons->addWidget(b);
  buttons->addStretch(1);
  list_row->addLayout(buttons);
  top->addLayout(list_row, 1);

  auto* grid = new QGridLayout;
  limits_box_ = new QCheckBox("Enable message sending limits on user accounts", this);
  day_label_ = new QLabel("Max Messages per Day:", this);
  day_ = new QLineEdit(this);
  month_label_ = new QLabel("Max Messages per Month:", this);
  month_ = new QLineEdit(this);
  queue_box_ = new QCheckBox("Separate outbound message queues for each user", this);
  threshold_label_ = new QLabel("User Queue Size Threshold:", this);
  threshold_ = new QLineEdit(this);
  grid->addWidget(limits_box_, 0, 0, 1, 2);
  grid->addWidget(day_label_, 1, 0);
  grid->addWidget(day_, 1, 1);
  grid->addWidget(month_label_, 2, 0);
  grid->addWidget(month_, 2, 1);
  grid->addWidget(queue_box_, 3, 0, 1, 2);
  grid->addWidget(threshold_label_, 4, 0);
  grid->addWidget(threshold_, 4, 1);
  top->addLayout(grid);

  connect(edit_, &QPushButton::clicked, this, [this] { page_.Edit(SelectedRows()); });
  connect(add_, &QPushButton::clicked, this, [this] { page_.Add(); });
  connect(delete_, &QPushButton::clicked, this, [this] { page_.Delete(SelectedRows()); });
  connect(stats_, &QPushButton::clicked, this, [this] { page_.Stats(SelectedRows()); });
  connect(refresh_, &QPushButton::clicked, this, [this] { page_.Refresh(); });
  connect(list_, &QTableView::doubleClicked, this, [this] { page_.Edit(SelectedRows()); });
  connect(limits_box_, &QCheckBox::toggled, this, [this](bool on) { page_.SetLimitsEnabled(on); });
  connect(queue_box_, &QCheckBox::toggled, this, [this](bool on) { page_.SetSeparateQueues(on); });
  connect(day_, &QLineEdit::textEdited, this,
          [this](const QString& t) { page_.SetDayLimit(t.toStdString()); });
  connect(month_, &QLineEdit::textEdited, this,
          [this](const QString& t) { page_.SetMonthLimit(t.toStdString()); });
  connect(threshold_, &QLineEdit::textEdited, this,
          [this](const QString& t) { page_.SetThreshold(t.toStdString()); });

  page_.on_refresh = [this] { Refresh(); };
  if (!page_.account_dialog)
    page_.account_dialog = [this](SMSUserRecord& record, UserStoreHandle* store) {
      return ShowUserInfoDialog(this, record, store);
    };
  if (!page_.stats_dialog)
    page_.stats_dialog = [this](const std::string& user) { ShowUserStatsDialog(this, user); };
  Refresh();
  SelectRow(0);
}

SmsUsersView::~SmsUsersView() {
  page_.on_refresh = nullptr;
  // The dialogs were parented on this view.
  page_.account_dialog = nullptr;
  page_.stats_dialog = nullptr;
}

std::vector<int> SmsUsersView::SelectedRows() const {
  std::vector<int> rows;
  for (const QModelIndex& index : list_->selectionModel()->selectedRows())
    rows.push_back(index.row());
  std::sort(rows.begin(), rows.end());
  return rows;
}

void SmsUsersView::SelectRow(int row) {
  // Covers the empty list at start-up and a search result that is not a row; the selection then
  // stays as it was.
  if (row < 0 || row >= page_.row_count()) return;
  const QModelIndex index = model_->index(row, 0);
  // Making the row current as well as selected lets the arrow keys carry on from it.
  // ClearAndSelect replaces an earlier multiple selection, and Rows widens the single index to the
  // whole row.
  list_->selectionModel()->setCurrentIndex(
      index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  list_->scrollTo(index);
}

void SmsUsersView::Refresh() {
  if (shown_rows_ != page_.row_count()) {
    model_->Reload();
    shown_rows_ = page_.row_count();
  } else {
    list_->viewport()->update();  // only the rows on screen are drawn again
  }
  const QSignalBlocker q1(limits_box_), q2(queue_box_);
  limits_box_->setChecked(page_.limits_enabled());
  queue_box_->setChecked(page_.separate_queues());
  if (day_->text() != Text(page_.day_limit())) day_->setText(Text(page_.day_limit()));
  if (month_->text() != Text(page_.month_limit())) month_->setText(Text(page_.month_limit()));
  if (threshold_->text() != Text(page_.threshold())) threshold_->setText(Text(page_.threshold()));
  for (QWidget* w : {static_cast<QWidget*>(day_label_), static_cast<QWidget*>(day_),
                     static_cast<QWidget*>(month_label_), static_cast<QWidget*>(month_)})
    w->setEnabled(page_.limit_fields_enabled());
  threshold_label_->setEnabled(page_.threshold_enabled());
  threshold_->setEnabled(page_.threshold_enabled());
}

void SmsUsersView::showEvent(QShowEvent* event) {
  // Changes made elsewhere (the client connections dialog) show when the page comes up.
  page_.Refresh();
  QWidget::showEvent(event);
}

bool SmsUsersView::eventFilter(QObject* watched, QEvent* event) {
  if (watched != list_ || event->type() != QEvent::KeyPress)
    return QWidget::eventFilter(watched, event);
  auto* key = static_cast<QKeyEvent*>(event);
  switch (key->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      page_.Edit(SelectedRows());
      return true;
    case Qt::Key_Insert:
      page_.Add();
      return true;
    case Qt::Key_Delete:
      page_.Delete(SelectedRows());
      return true;
    default:
      break;
  }
  const QString text = key->text();
  if (text.isEmpty() || !text.at(0).isPrint() || (key->modifiers() & Qt::ControlModifier))
    return QWidget::eventFilter(watched, event);
  // The store finds by prefix, so a long list is never read row by row to answer a key.
  if (!typed_timer_.isValid() || typed_timer_.elapsed() > kTypeAheadMillis) typed_.clear();
  typed_ += text;
  typed_timer_.restart();
  SelectRow(page_.FindRow(typed_.toStdString()));
  return true;
}

}  // namespace control
