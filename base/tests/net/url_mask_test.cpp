/*
 * Checks that mask_url puts *** for the userinfo, up to the last @ before the path, and for the
 * query, drops a fragment and leaves other URLs unchanged.
 */
#include "net/url_mask.hpp"

#include <gtest/gtest.h>

namespace uruz {
namespace {

TEST(MaskUrl, HidesUserinfoAndQuery) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:pw@host:8443/p?token=abc", "https://***@host:8443/p?***"},
      {"http://127.0.0.1:9/mcp", "http://127.0.0.1:9/mcp"},
      {"http://host?key=1", "http://host?***"},
      {"http://a@b@host/x#frag", "http://***@host/x"},
      {"http://host/path/with@sign", "http://host/path/with@sign"},
  };
  for (const auto& [url, masked] : cases) EXPECT_EQ(mask_url(url), masked) << url;
}

}  // namespace
}  // namespace uruz
