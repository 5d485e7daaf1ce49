// The station page's HTML, style and script, compiled into plxctl.
#pragma once

#include <string>

namespace plxctl {

class PageAssets {
 public:
  // The page, its inline style and script marked with `nonce`.
  static std::string Html(const std::string& nonce);
};

}  // namespace plxctl
