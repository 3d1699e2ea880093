// What the loader keeps for the detector scan: every tree node, the tilted flag, and a node list
// it cannot read, which loads as before and fails only the detector scan.
#include <gtest/gtest.h>

#include <string>

#include "common/check.h"
#include "support/cascade_fixture.h"
#include "tindrel/detector_scan.h"

namespace quorvane::tindrel {
namespace {

using quorvane::testing::CascadeXml;
using quorvane::testing::one_stage;
using quorvane::testing::weak;

const std::string kTwoFeatures =
    "<features><_><rects><_>0 0 4 2 -1.</_><_>0 1 4 1 2.</_></rects><tilted>0</tilted></_>"
    "<_><rects><_>6 0 4 3 -1.</_><_>6 1 2 2 2.</_></rects><tilted>1</tilted></_></features>";

HaarClassifier load(const std::string& internal_nodes, const std::string& leaves,
                    const std::string& features = kTwoFeatures) {
  CascadeXml x;
  x.features = features;
  x.stages = one_stage(weak(internal_nodes, leaves));
  auto c = parse_cascade(x.str());
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

TEST(DetectorModel, KeepsEveryNodeAndTheTiltedFlag) {
  const HaarClassifier c =
      load("\n  0 1 0 4.25e-03 -1 -2 1 1.5e-02", "0.25 0.5 0.75");
  const auto& w = c.stages.at(0).weak_classifiers.at(0);
  const std::vector<HaarClassifierTreeNode> nodes = {{0, 1, 0, 4.25e-03}, {-1, -2, 1, 1.5e-02}};
  EXPECT_EQ(w.nodes, nodes);
  EXPECT_TRUE(w.nodes_error.empty());
  // What the default scan reads is unchanged: the first split, its feature upright.
  EXPECT_EQ(w.threshold, 4.25e-03);
  EXPECT_EQ(w.feature, c.features.at(0));
  EXPECT_EQ(w.leaf_values, (std::vector<double>{0.25, 0.5, 0.75}));
  EXPECT_FALSE(c.features.at(0).tilted_in_file);
  EXPECT_TRUE(c.features.at(1).tilted_in_file);
  EXPECT_FALSE(c.features.at(1).tilted);
}

// Node lists the default scan accepts but the detector cannot use: they load, and the detector
// scan stops with an internal error saying what is wrong.
TEST(DetectorModel, UnreadableNodesFailOnlyTheDetectorScan) {
  struct Case {
    const char* nodes;
    const char* leaves;
    const char* message;
  };
  const Case cases[] = {
      {"0 -1 0 0.5 junk", "1 2", "groups of 4"},
      {"0 1 0 0.5 -1 -2 1 x", "1 2 3", "threshold is not a float"},
      {"0 1 0 0.5 -1 -2 7 0.5", "1 2 3", "feature index 7"},
      {"0 1 0 0.5 -1.5 -2 1 0.5", "1 2 3", "not a whole number"},
      {"0 1 0 0.5 -1 -2 1 0.5", "1 2", "needs leaf 2"},
      {"0 1 0 0.5 -1 1 1 0.5", "1 2 3", "not a later node"},
  };
  common::GreyImage g(30, 30);
  for (std::uint32_t i = 0; i < 900; ++i) g.samples()[i] = static_cast<std::uint8_t>(i * 37);
  const common::FrameView v{g.samples().data(), 30, 30, 30, common::PixelFormat::Grey};
  for (const Case& k : cases) {
    const HaarClassifier c = load(k.nodes, k.leaves);
    common::SerialRunner serial;
    try {
      detector_scan(c, v, {}, serial);
      ADD_FAILURE() << k.nodes << ": the detector scan ran";
    } catch (const common::InternalError& e) {
      EXPECT_NE(std::string(e.what()).find(k.message), std::string::npos)
          << k.nodes << ": " << e.what();
    }
  }
}

TEST(DetectorModel, UnreadableTiltedFlagFailsOnlyTheDetectorScan) {
  const HaarClassifier c =
      load("0 -1 0 0.5", "1 2",
           "<features><_><rects><_>0 0 4 2 -1.</_></rects><tilted>yes</tilted></_></features>");
  EXPECT_TRUE(c.features.at(0).tilted_unreadable);
  common::GreyImage g(30, 30);
  const common::FrameView v{g.samples().data(), 30, 30, 30, common::PixelFormat::Grey};
  common::SerialRunner serial;
  EXPECT_THROW(detector_scan(c, v, {}, serial), common::InternalError);
}

}  // namespace
}  // namespace quorvane::tindrel
