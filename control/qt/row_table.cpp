/*
 * Presents a TableRows to Qt views as a flat, read-only table and turns a cell into text when a
 * view asks for it. The model keeps no copy of the rows, so views learn of a changed row count
 * through Reload.
 */
#include "control/qt/row_table.h"

#include <QHeaderView>

namespace control {

RowTableModel::RowTableModel(const TableRows& rows, QObject* parent)
    : QAbstractTableModel(parent), rows_(rows) {}

int RowTableModel::rowCount(const QModelIndex& parent) const {
  // A valid parent is a cell, and cells have no children; a count here would describe a tree.
  return parent.isValid() ? 0 : static_cast<int>(rows_.RowCount());
}

int RowTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.ColumnCount());
}

QVariant RowTableModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid()) return {};
  const auto row = static_cast<size_t>(index.row());
  const auto column = static_cast<size_t>(index.column());
  // A view can still hold an index from before the rows shrank; it gets an empty value instead of
  // a read past the end.
  if (row >= rows_.RowCount() || column >= rows_.ColumnCount()) return {};
  return QString::fromStdString(rows_.Cell(row, column));
}

QVariant RowTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole || orientation != Qt::Horizontal || section < 0 ||
      static_cast<size_t>(section) >= rows_.ColumnCount())
    return {};
  return QString::fromStdString(rows_.ColumnTitle(static_cast<size_t>(section)));
}

void RowTableModel::Reload() {
  // The empty reset makes attached views ask for counts and cells again; it also drops their
  // selection.
  beginResetModel();
  endResetModel();
}

QTableView* MakeRowTableView(RowTableModel* model, QWidget* parent) {
  auto* view = new QTableView(parent);
  view->setModel(model);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setWordWrap(false);
  view->setAlternatingRowColors(true);
  // A fixed row height lets the view place row 100,000 without measuring the rows before it.
  view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 6);
  view->verticalHeader()->hide();
  view->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  view->horizontalHeader()->setStretchLastSection(true);
  return view;
}

}  // namespace control
