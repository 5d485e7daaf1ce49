#include "os/posix/profile_file.h"

#include <cctype>
#include <fstream>
#include <iterator>

namespace plx::os::posix {
namespace {

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

bool IsBlank(char c) {
  // 0x1A is the old end-of-file mark some editors still leave behind.
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == '\x1A';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

ProfileFile ProfileFile::Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ProfileFile{};
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return Parse(text);
}

ProfileFile ProfileFile::Parse(std::string_view text) {
  if (text.starts_with(kUtf8ByteOrderMark)) text.remove_prefix(kUtf8ByteOrderMark.size());
  ProfileFile file;
  while (!text.empty()) {
    const std::size_t end = text.find_first_of("\r\n");
    file.AddLine(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return file;
}

void ProfileFile::AddLine(std::string_view line) {
  line = Trim(line);
  if (line.empty() || line.front() == ';') return;
  if (line.front() == '[') {
    const std::size_t close = line.rfind(']');
    if (close != std::string_view::npos && close > 0) {
      sections_.push_back({std::string(line.substr(1, close - 1)), {}});
      return;
    }
  }
  if (sections_.empty()) return;  // no section names it
  Entry entry;
  const std::size_t equals = line.find('=');
  entry.key = Trim(line.substr(0, equals));
  if (equals != std::string_view::npos) entry.value = Trim(line.substr(equals + 1));
  if (!entry.key.empty()) sections_.back().entries.push_back(std::move(entry));
}

const ProfileFile::Section* ProfileFile::FindSection(std::string_view name) const {
  name = Trim(name);
  for (const Section& section : sections_) {
    if (SameName(section.name, name)) return &section;
  }
  return nullptr;
}

const ProfileFile::Entry* ProfileFile::FindEntry(const Section& section, std::string_view key) {
  key = Trim(key);
  for (const Entry& entry : section.entries) {
    if (SameName(entry.key, key)) return &entry;
  }
  return nullptr;
}

}  // namespace plx::os::posix
