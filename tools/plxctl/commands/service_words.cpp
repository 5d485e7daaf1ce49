#include "service_words.h"

#include <filesystem>
#include <set>
#include <system_error>

namespace plxctl {
namespace {

constexpr char kLabScript[] = "--lab-script";
constexpr char kLabScriptIs[] = "--lab-script=";

std::string Absolute(const std::string& path) {
  if (path.empty()) return path;
  std::error_code failed;
  const std::filesystem::path absolute = std::filesystem::absolute(path, failed);
  return failed ? path : absolute.string();
}

bool Chooser(const std::string& word) {
  static const std::set<std::string> choosers{"--dir", "--lib", "--lab"};
  if (choosers.count(word) != 0) return true;
  const size_t equals = word.find('=');
  return equals != std::string::npos && choosers.count(word.substr(0, equals)) != 0;
}

// Where the FILE of `lab load` is: the first word after "load" that is no
// option nor an option's value.
class LoadFile {
 public:
  explicit LoadFile(const ParsedLine& line) : wanted_(line.options.labAction == "load") {}
  // True when `word` is the file; `valued` is set for an option whose
  // value is the next word.
  bool Is(const std::string& word, bool& valued) {
    valued = false;
    if (!wanted_) return false;
    if (!afterLoad_) {
      sawLab_ = sawLab_ || word == "lab";
      afterLoad_ = sawLab_ && word == "load";
      return false;
    }
    if (!literal_ && word == "--") {
      literal_ = true;
      return false;
    }
    if (!literal_ && word.size() > 1 && word[0] == '-') {
      valued = word == "--timeout";
      return false;
    }
    wanted_ = false;
    return true;
  }

 private:
  bool wanted_;
  bool sawLab_ = false;
  bool afterLoad_ = false;
  bool literal_ = false;
};

}  // namespace

std::vector<std::string> ServiceWords::For(const std::vector<std::string>& args,
                                           const ParsedLine& line) {
  std::vector<std::string> words;
  LoadFile loadFile(line);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (Chooser(word)) {
      if (word.find('=') == std::string::npos) ++i;  // and its value
      continue;
    }
    bool valued = false;
    if (word == kLabScript && i + 1 < args.size()) {
      words.insert(words.end(), {word, Absolute(args[++i])});
    } else if (word.rfind(kLabScriptIs, 0) == 0) {
      words.push_back(kLabScriptIs + Absolute(word.substr(sizeof kLabScriptIs - 1)));
    } else if (loadFile.Is(word, valued)) {
      words.push_back(Absolute(word));
    } else {
      words.push_back(word);
      if (valued && i + 1 < args.size()) words.push_back(args[++i]);
    }
  }
  return words;
}

}  // namespace plxctl
