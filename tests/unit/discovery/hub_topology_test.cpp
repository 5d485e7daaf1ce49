#include "discovery/hub_topology.h"

#include <gtest/gtest.h>

namespace plx {
namespace {

TEST(HubTopologyTest, TidsSortPartByPartWithNumbersByValue) {
  struct Case {
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"0", "0.1"},      // a hub before the hubs below it
      {"0.2", "0.10"},   // numbers by value, not as text
      {"0.9.9", "1"},    // the root part first
      {"2.4", "2.4.7"},  //
      {"10", "10.1"},    //
      {"a", "b"},        // configured root texts as text
      {"hc1.3", "hc2"},  //
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(HubTopology::TidBefore(c.before, c.after)) << c.before << " < " << c.after;
    EXPECT_FALSE(HubTopology::TidBefore(c.after, c.before)) << c.after << " < " << c.before;
  }
  EXPECT_FALSE(HubTopology::TidBefore("0.3", "0.3"));
}

}  // namespace
}  // namespace plx
