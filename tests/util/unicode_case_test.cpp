#include "util/unicode_case.h"

#include <gtest/gtest.h>

namespace velmora::util {
namespace {

TEST(LowerCase, FullMappingWithTheFinalSigma) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"File_01.TXT", "file_01.txt"},
      {"ΑΣ", "ας"},
      {"ΑΣΑ", "ασα"},
      {"ΑΣ.", "ας."},
      {"İ", "i\u0307"},
      {"ÄÖÜ ẞ", "äöü ß"},
      {"", ""},
  };
  for (const auto& [text, lower] : cases) EXPECT_EQ(lower_case(text), lower) << text;
}

}  // namespace
}  // namespace velmora::util
