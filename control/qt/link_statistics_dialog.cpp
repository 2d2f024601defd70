#include "control/qt/link_statistics_dialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QListWidget>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <algorithm>

#include "control/model/link_statistics.h"

namespace control {

namespace {

// Draws a line's text after its tab at one column for the whole list, as a tab stop would.
class TabStopDelegate : public QStyledItemDelegate {
 public:
  TabStopDelegate(int stop, QObject* parent) : QStyledItemDelegate(parent), stop_(stop) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    const QString text = opt.text;
    opt.text.clear();
    const QWidget* widget = opt.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
    const int tab = text.indexOf('\t');
    const QRect area = opt.rect.adjusted(kMargin, 0, -kMargin, 0);
    painter->save();
    painter->setPen(opt.palette.color(QPalette::Normal, opt.state & QStyle::State_Selected
                                                            ? QPalette::HighlightedText
                                                            : QPalette::Text));
    painter->drawText(area, Qt::AlignLeft | Qt::AlignVCenter, text.left(tab));
    if (tab >= 0)
      painter->drawText(area.adjusted(stop_, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                        text.mid(tab + 1));
    painter->restore();
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    const QString text = index.data().toString();
    const int tab = text.indexOf('\t');
    if (tab >= 0)
      size.setWidth(2 * kMargin + stop_ + option.fontMetrics.horizontalAdvance(text.mid(tab + 1)));
    return size;
  }

 private:
  static constexpr int kMargin = 4;
  int stop_;
};

}  // namespace

LinkStatisticsDialog::LinkStatisticsDialog(const std::string& interface_name, QWidget* parent)
    : QDialog(parent) {
  setObjectName("linkStatisticsDialog");
  setWindowTitle("Statistics");
  auto* layout = new QVBoxLayout(this);
  list_ = new QListWidget(this);
  list_->setObjectName("statisticsList");
  // The column after the tab starts past the widest day or month text the list can hold.
  const QFontMetrics metrics(list_->font());
  tab_stop_ =
      metrics.horizontalAdvance("   TOTAL - September 2000") + metrics.averageCharWidth() * 2;
  for (const std::string& line : LinkStatisticsLines(interface_name)) {
    const QString text = QString::fromStdString(line);
    tab_stop_ = std::max(tab_stop_, metrics.horizontalAdvance(text.left(text.indexOf('\t'))) +
                                        metrics.averageCharWidth() * 2);
    list_->addItem(text);
  }
  list_->setItemDelegate(new TabStopDelegate(tab_stop_, list_));
  if (list_->count() > 0) list_->setCurrentRow(list_->count() - 1);
  layout->addWidget(list_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(buttons);
  resize(360, 300);
}

// exec() runs its own event loop and returns once the dialog closes, so the dialog can live on the
// stack.
void ShowLinkStatsDialog(QWidget* owner, const std::string& interface_name) {
  LinkStatisticsDialog dialog(interface_name, owner);
  dialog.exec();
}

}  // namespace control
