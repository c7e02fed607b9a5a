#include "base/core/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace nv::base {
namespace {

// Every length comes back whole, a large one too (the kernel may answer a
// large request in parts), and draws are not repeated.
TEST(RandomTest, BytesComeInTheAskedLengthAndDiffer) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{255}, size_t{256}, size_t{4096}, size_t{8} << 20}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(RandomBytes(n).size(), n);
  }
  EXPECT_NE(RandomBytes(32), RandomBytes(32));
  // A megabyte of a uniform source holds every byte value.
  const std::string many = RandomBytes(1 << 20);
  EXPECT_EQ(std::set<unsigned char>(many.begin(), many.end()).size(), 256u);
}

TEST(RandomTest, BelowStaysUnderTheBoundAndReachesBothEnds) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const uint64_t v = RandomBelow(7);
    ASSERT_LT(v, 7u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 7u);
  EXPECT_EQ(RandomBelow(1), 0u);
}

// Each character of the alphabet is drawn, and nothing else: an alphabet
// whose size does not divide 256 (the bytes past the last whole multiple
// are dropped) as well as a one-letter one.
TEST(RandomTest, StringDrawsOnlyAndEveryCharacterOfItsAlphabet) {
  for (std::string_view alphabet : {std::string_view("abcdefghijklmnopqrstuvwxyz0123456789"), std::string_view("x"),
                                    std::string_view("ab")}) {
    SCOPED_TRACE(alphabet);
    const std::string s = RandomString(4000, alphabet);
    ASSERT_EQ(s.size(), 4000u);
    const std::set<char> seen(s.begin(), s.end());
    EXPECT_EQ(seen, std::set<char>(alphabet.begin(), alphabet.end()));
  }
  EXPECT_EQ(RandomString(0, "ab"), "");
  EXPECT_NE(RandomString(32, "ab"), RandomString(32, "ab"));
}

}  // namespace
}  // namespace nv::base
