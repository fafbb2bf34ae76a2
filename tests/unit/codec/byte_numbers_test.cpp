#include "platform/codec/byte_numbers.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

using panelwright::codec::append_byte_numbers;
using panelwright::codec::append_byte_numbers_portable;

namespace {

std::string plain_numbers(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += std::to_string(c) + ",";
  return out;
}

using Append = void (*)(std::string&, std::string_view);
const std::pair<const char*, Append> kLoops[] = {{"fastest", append_byte_numbers},
                                                 {"portable", append_byte_numbers_portable}};

}  // namespace

TEST(ByteNumbers, EveryValueAndRunsAroundTheVectorWidth) {
  std::string all;
  for (int v = 0; v < 256; ++v) all += static_cast<char>(v);
  for (const auto& [name, append] : kLoops) {
    std::string out = "x";
    append(out, all);
    EXPECT_EQ(out, "x" + plain_numbers(all)) << name;
    // Each value alone and in short runs of the same value, where one digit
    // count fills the whole vector step.
    for (int v = 0; v < 256; ++v) {
      for (std::size_t n : {1u, 15u, 16u, 17u, 48u}) {
        const std::string run(n, static_cast<char>(v));
        std::string got;
        append(got, run);
        ASSERT_EQ(got, plain_numbers(run)) << name << " " << v << " x" << n;
      }
    }
    std::string empty = "[";
    append(empty, "");
    EXPECT_EQ(empty, "[") << name;
  }
}

// Appended piece by piece at odd boundaries, onto text of any length (so the
// writing starts at any alignment), the numbers are those of the whole.
TEST(ByteNumbers, PiecesAtOddBoundariesMatchTheWhole) {
  std::mt19937_64 rng(7);
  std::string bytes(300'000, '\0');
  for (auto& c : bytes) c = static_cast<char>(rng());
  const std::string want = plain_numbers(bytes);
  for (const auto& [name, append] : kLoops) {
    for (std::size_t lead : {0u, 1u, 5u, 63u}) {
      std::string out(lead, '#');
      std::size_t at = 0;
      for (std::size_t k = 0; at < bytes.size(); ++k) {
        const std::size_t piece = std::min<std::size_t>(bytes.size() - at, 1 + (k * 7919) % 4099);
        append(out, std::string_view(bytes).substr(at, piece));
        at += piece;
      }
      ASSERT_EQ(out.size(), lead + want.size()) << name << " " << lead;
      EXPECT_TRUE(out.substr(lead) == want) << name << " " << lead;
    }
  }
}
