// Text put together as on a stream and handed to a command's output as one
// piece at the end of the statement: `Print() << count << " bytes\n";`.
#pragma once

#include <functional>
#include <sstream>
#include <string_view>
#include <utility>

namespace plxctl {

class PrintedText {
 public:
  using Sink = std::function<void(std::string_view)>;
  explicit PrintedText(Sink sink) : sink_(std::move(sink)) {}
  PrintedText(const PrintedText&) = delete;
  PrintedText& operator=(const PrintedText&) = delete;
  ~PrintedText() {
    const std::string text = stream_.str();
    if (!text.empty()) sink_(text);
  }

  template <typename T>
  PrintedText& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }

 private:
  Sink sink_;
  std::ostringstream stream_;
};

}  // namespace plxctl
