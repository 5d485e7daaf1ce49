// An initialisation file as the private-profile calls read it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plx::os::posix {

// The file's sections in file order, with the Windows reading rules applied:
// blanks around names and values trimmed, comment lines (';') and lines
// before the first section dropped, a UTF-8 byte-order mark skipped, CR LF
// and LF line ends. Quotes are left in place: only the key read removes them.
class ProfileFile {
 public:
  struct Entry {
    std::string key;
    std::optional<std::string> value;  // none for a line without '='
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };

  // A missing or unreadable file reads as an empty one.
  static ProfileFile Read(const std::string& path);
  static ProfileFile Parse(std::string_view text);

  const std::vector<Section>& sections() const { return sections_; }
  // The first section of that name (case and surrounding blanks ignored).
  const Section* FindSection(std::string_view name) const;
  // The first entry of that key in the section.
  static const Entry* FindEntry(const Section& section, std::string_view key);

 private:
  void AddLine(std::string_view line);

  std::vector<Section> sections_;
};

}  // namespace plx::os::posix
