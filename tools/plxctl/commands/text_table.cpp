#include "text_table.h"

#include <algorithm>

namespace plxctl {
namespace {

constexpr char kGap[] = "  ";

std::string Padded(const std::string& text, size_t width, bool alignRight) {
  const std::string room(width - std::min(width, Terminal::Width(text)), ' ');
  return alignRight ? room + text : text + room;
}

}  // namespace

void TextTable::AddRow(std::vector<std::string> cells) {
  cells.resize(columns_.size());
  for (std::string& cell : cells) cell = Terminal::Printable(cell);
  rows_.push_back(std::move(cells));
}

std::string TextTable::Line(const std::vector<std::string>& cells,
                            const std::vector<size_t>& widths, bool heading, bool terminal) const {
  std::string line;
  for (size_t i = 0; i < columns_.size(); ++i) {
    const bool last = i + 1 == columns_.size();
    // The last column is not padded: no blanks at the line's end.
    const std::string text = last && !columns_[i].alignRight
                                 ? cells[i]
                                 : Padded(cells[i], widths[i], columns_[i].alignRight);
    const Colour colour = heading ? Colour::kBold : columns_[i].colour;
    line += (i == 0 ? "" : kGap) + Terminal::Paint(text, colour, terminal);
  }
  return line + "\n";
}

std::string TextTable::Render(bool terminal) const {
  std::vector<size_t> widths;
  std::vector<std::string> headings;
  for (const Column& column : columns_) {
    widths.push_back(Terminal::Width(column.heading));
    headings.push_back(column.heading);
  }
  for (const auto& row : rows_) {
    for (size_t i = 0; i < row.size(); ++i)
      widths[i] = std::max(widths[i], Terminal::Width(row[i]));
  }
  std::string text = Line(headings, widths, true, terminal);
  for (const auto& row : rows_) text += Line(row, widths, false, terminal);
  return text;
}

}  // namespace plxctl
