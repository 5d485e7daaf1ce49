#include "interface/c_interface.h"

#include "core/log.h"

namespace plx {
namespace {
constexpr char kLogTag[] = "HVXPLX_INTERFACE";
}  // namespace

CInterface::~CInterface() = default;

bool CInterface::GetTypes(std::vector<uint32_t>& types) {
  types.clear();
  if (m_eINTF != 0) types.push_back(m_eINTF);
  return !types.empty();
}

bool CInterface::IsType(uint32_t type) {
  PLX_ASSERT(type != 0);
  return type != 0 && type == m_eINTF;
}

bool CInterface::MatchesPath(const std::string& path) {
  PLX_ASSERT(!path.empty());
  return path == devicePath_;
}

}  // namespace plx
