// Rows of cells in columns for people: each column as wide as its widest
// cell, the colour added after the padding so that it takes no room.
#pragma once

#include <string>
#include <vector>

#include "terminal.h"

namespace plxctl {

class TextTable {
 public:
  struct Column {
    std::string heading;
    bool alignRight = false;
    Colour colour = Colour::kNone;
  };

  explicit TextTable(std::vector<Column> columns) : columns_(std::move(columns)) {}

  // One cell a column; texts from phones are shown printable.
  void AddRow(std::vector<std::string> cells);
  // The heading line and the rows, each ending with a newline; colours only
  // when `terminal`.
  std::string Render(bool terminal) const;

 private:
  std::string Line(const std::vector<std::string>& cells, const std::vector<size_t>& widths,
                   bool heading, bool terminal) const;

  std::vector<Column> columns_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace plxctl
