// The viridis and plasma tables against Debian matplotlib's, every entry to the last digit.
#include "heatmap/palette_data.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <map>
#include <string>

namespace quorvane::heatmap {
namespace {

// Written at test time by matplotlib_palettes.py, the setup step of this test.
constexpr const char* kReference = QUORVANE_MATPLOTLIB_PALETTES;

TEST(PaletteDataTest, ViridisAndPlasmaMatchMatplotlib) {
  const std::map<std::string, const std::array<ColorTriple, 256>*> tables = {
      {"viridis", &kViridisColors}, {"plasma", &kPlasmaColors}};
  std::map<std::string, std::size_t> seen;
  std::ifstream in(kReference);
  ASSERT_TRUE(in) << kReference << " is missing; the matplotlib_palettes step writes it";
  std::string name;
  std::size_t index = 0;
  ColorTriple want;
  while (in >> name >> index >> want.r >> want.g >> want.b) {
    const auto t = tables.find(name);
    ASSERT_NE(t, tables.end()) << "unknown table " << name;
    ASSERT_LT(index, t->second->size()) << name;
    const ColorTriple& got = (*t->second)[index];
    EXPECT_EQ(got.r, want.r) << name << " entry " << index << ", red";
    EXPECT_EQ(got.g, want.g) << name << " entry " << index << ", green";
    EXPECT_EQ(got.b, want.b) << name << " entry " << index << ", blue";
    ++seen[name];
  }
  ASSERT_TRUE(in.eof()) << "unreadable line after " << name << " entry " << index;
  // Every entry of both tables was compared, not only the ones the reference happened to list.
  for (const auto& [table, colours] : tables) EXPECT_EQ(seen[table], colours->size()) << table;
}

}  // namespace
}  // namespace quorvane::heatmap
