// The table adaptor of the long lists: a QAbstractTableModel over a model TableRows, and a
// QTableView set up so that 100,000 rows scroll without measuring every row.
#pragma once

#include <QAbstractTableModel>
#include <QTableView>

#include "control/model/table_rows.h"

namespace control {

class RowTableModel : public QAbstractTableModel {
 public:
  // rows must outlive the model.
  explicit RowTableModel(const TableRows& rows, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;

  // After the rows changed: the views ask again.
  void Reload();

 private:
  const TableRows& rows_;
};

// A view of model (owned by parent): whole rows selected, rows of one fixed height, no row
// numbers, columns the user can resize.
QTableView* MakeRowTableView(RowTableModel* model, QWidget* parent);

}  // namespace control
