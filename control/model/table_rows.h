// A list a page shows as a table: rows are asked for one cell at a time, so a list of 100,000
// rows costs only the cells on screen.
#pragma once

#include <cstddef>
#include <string>

namespace control {

class TableRows {
 public:
  virtual ~TableRows() = default;
  virtual size_t RowCount() const = 0;
  virtual size_t ColumnCount() const = 0;
  virtual std::string ColumnTitle(size_t column) const = 0;
  // The text of one cell (UTF-8); row < RowCount(), column < ColumnCount(). Window thread.
  virtual std::string Cell(size_t row, size_t column) const = 0;
};

}  // namespace control
