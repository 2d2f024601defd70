#include "control/qt/smpp_clients_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include "control/qt/user_dialogs_view.h"

namespace control {

namespace {

constexpr int kRefreshMillis = 5000;

QString Text(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

SmppServerOptionsView::SmppServerOptionsView(SmppServerOptionsDialog& model, QWidget* parent)
    : QDialog(parent), model_(model) {
  setObjectName("smppServerOptionsDialog");
  setWindowTitle("SMPP Server Configuration Options");
  auto* top = new QVBoxLayout(this);
  tlv_ = new QCheckBox("Use TLV parameters for port numbers and segmentation", this);
  tlv_->setObjectName("useTlv");
  tlv_->setChecked(model_.use_tlv);
  top->addWidget(tlv_);
  auto* grid = new QGridLayout;
  charset_ = new QComboBox(this);
  charset_->setObjectName("smscCharset");
  for (const std::string& entry : SmppServerOptionsDialog::CharsetEntries())
    charset_->addItem(Text(entry));
  charset_->setCurrentIndex(model_.charset_index);
  grid->addWidget(new QLabel("SMSC Character Set:", this), 0, 0);
  grid->addWidget(charset_, 0, 1, 1, 2);
  enquire_ = new QLineEdit(Text(model_.enquire_link), this);
  enquire_->setObjectName("enquireLink");
  enquire_->setMaxLength(499);
  grid->addWidget(new QLabel("Enquire Link Timeout:", this), 1, 0);
  grid->addWidget(enquire_, 1, 1);
  grid->addWidget(new QLabel("seconds", this), 1, 2);
  max_ = new QLineEdit(Text(model_.max_connections), this);
  max_->setObjectName("maxConnections");
  max_->setMaxLength(499);
  grid->addWidget(new QLabel("Max Connections Per Client:", this), 2, 0);
  grid->addWidget(max_, 2, 1);
  top->addLayout(grid);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  top->addWidget(buttons);
}

void SmppServerOptionsView::accept() {
  model_.use_tlv = tlv_->isChecked();
  model_.charset_index = charset_->currentIndex();
  model_.enquire_link = enquire_->text().toStdString();
  model_.max_connections = max_->text().toStdString();
  model_.Ok();
  QDialog::accept();
}

void ShowSmppServerOptionsDialog(QWidget* parent) {
  SmppServerOptionsDialog model;
  SmppServerOptionsView view(model, parent);
  view.exec();
}

SmppClientsView::SmppClientsView(SmppClientsDialog& model, QWidget* parent)
    : QDialog(parent), model_(model) {
  setObjectName("smppClientsDialog");
  setWindowTitle("SMPP Client Connections");
  auto* top = new QVBoxLayout(this);
  auto* row = new QHBoxLayout;
  list_ = new QListWidget(this);
  list_->setObjectName("clientList");
  row->addWidget(list_, 1);
  auto* buttons = new QVBoxLayout;
  stats_ = new QPushButton("User Stats", this);
  edit_ = new QPushButton("Edit User", this);
  suspend_ = new QPushButton("Suspend User", this);
  for (QPushButton* b : {stats_, edit_, suspend_}) buttons->addWidget(b);
  buttons->addStretch(1);
  row->addLayout(buttons);
  top->addLayout(row, 1);
  details_ = new QLabel(this);
  details_->setObjectName("details");
  details_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  details_->setMinimumHeight(QFontMetrics(details_->font()).height() * 6);
  top->addWidget(details_);
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  top->addWidget(box);

  connect(list_, &QListWidget::currentRowChanged, this, [this](int index) {
    model_.Select(index);
    Redraw();
  });
  connect(stats_, &QPushButton::clicked, this, [this] { model_.UserStats(); });
  connect(edit_, &QPushButton::clicked, this, [this] { model_.EditUser(); });
  connect(suspend_, &QPushButton::clicked, this, [this] {
    model_.SuspendUser(ProgramPrompter());
    RefreshNow();
  });
  timer_ = new QTimer(this);
  timer_->setInterval(kRefreshMillis);
  connect(timer_, &QTimer::timeout, this, &SmppClientsView::RefreshNow);
  timer_->start();
  resize(420, 340);
  RefreshNow();
}

void SmppClientsView::RefreshNow() {
  model_.Refresh();
  Redraw();
}

void SmppClientsView::Redraw() {
  const QSignalBlocker block(list_);
  QStringList texts;
  for (const std::string& entry : model_.entries()) texts << Text(entry);
  bool same = list_->count() == texts.size();
  for (int i = 0; same && i < texts.size(); ++i) same = list_->item(i)->text() == texts[i];
  if (!same) {
    list_->clear();
    list_->addItems(texts);
  }
  if (list_->currentRow() != model_.selected()) list_->setCurrentRow(model_.selected());
  QString details = Text(model_.details());
  details.remove(QChar('\r'));
  // Replaced only when it changed, so the text does not flicker.
  if (details_->text() != details) details_->setText(details);
}

void ShowSmppClientsDialog(QWidget* parent) {
  SmppClientsDialog model;
  model.stats_dialog = [parent](const std::string& user) { ShowUserStatsDialog(parent, user); };
  model.account_dialog = [parent](SMSUserRecord& record, UserStoreHandle* store) {
    return ShowUserInfoDialog(parent, record, store);
  };
  SmppClientsView view(model, parent);
  view.exec();
}

}  // namespace control
