#pragma once

#include <string>

namespace plx {

// The library's own directory, ending with the path separator, where
// plx_core.log, plx_core.ini and the command databases lie; empty when the
// module path cannot be read.
std::string GetModuleDirectory();

// Tests that run the library inside their own executable give each test its
// own directory; an empty text restores the module's directory.
void SetModuleDirectoryForTesting(const std::string& directory);

}  // namespace plx
