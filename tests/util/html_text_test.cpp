// Outside values placed into the markup of a log sentence.
#include <gtest/gtest.h>

#include "util/html_text.h"

namespace core::util {
namespace {

TEST(EscapeHtml, OutsideValuesNeverBecomeMarkup) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
      {R"(" onmouseover='x')", "&#34; onmouseover=&#39;x&#39;"},
      {"&lt;", "&amp;lt;"},  // escaped text stays text: escaping twice shows what was typed
      {"张三 a-b_c", "张三 a-b_c"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeHtml(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace core::util
