// Cascade files of kinds the reader does not support: each fails through the channel its first
// unreadable value always took, with a message that says what the file is.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/check.h"
#include "tindrel/cascade.h"

namespace quorvane::tindrel {
namespace {

using Kind = CascadeLoadError::Kind;

const std::string kCascades = QUORVANE_OPENCV_CASCADES;
const std::string kLbp = "the file is an LBP cascade; only Haar cascades are supported";

TEST(CascadeRefusalTest, DebianCascadesOfUnsupportedKinds) {
  const struct {
    std::string file;
    std::optional<Kind> kind;  // nullopt: an internal error
    std::string message;
  } cases[] = {
      {"haarcascades/haarcascade_frontalface_alt_tree.xml", Kind::Integer,
       "the file is a tree-based cascade (maxWeakCount 406 > 255): not supported"},
      {"haarcascades/haarcascade_licence_plate_rus_16stages.xml", std::nullopt,
       "the file is in OpenCV's old cascade layout; convert it to the current one"},
      {"lbpcascades/lbpcascade_frontalcatface.xml", Kind::Integer, kLbp},
      {"lbpcascades/lbpcascade_frontalface.xml", Kind::Integer, kLbp},
      {"lbpcascades/lbpcascade_frontalface_improved.xml", Kind::Integer, kLbp},
      {"lbpcascades/lbpcascade_profileface.xml", Kind::Integer, kLbp},
      {"lbpcascades/lbpcascade_silverware.xml", Kind::Integer, kLbp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ::testing::internal::CaptureStdout();
    std::string internal;
    std::optional<std::expected<HaarClassifier, CascadeLoadError>> loaded;
    try {
      loaded = HaarClassifier::from_xml(kCascades + "/" + c.file);
    } catch (const common::InternalError& e) {
      internal = e.condition();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "a refusal prints nothing";
    if (c.kind) {
      ASSERT_TRUE(loaded.has_value()) << internal;
      ASSERT_FALSE(loaded->has_value());
      EXPECT_EQ(loaded->error().kind(), *c.kind);
      EXPECT_EQ(loaded->error().describe(), c.message);
    } else {
      EXPECT_FALSE(loaded.has_value());
      EXPECT_EQ(internal, c.message);
    }
  }
}

// The message changes only for those kinds: a Haar file with the same fault keeps its own.
TEST(CascadeRefusalTest, OtherFilesKeepTheirMessages) {
  const std::string haar_with_big_cat_count =
      "<opencv_storage><cascade><featureType>HAAR</featureType><height>24</height>"
      "<width>24</width><stageParams><maxWeakCount>3</maxWeakCount></stageParams>"
      "<featureParams><maxCatCount>256</maxCatCount></featureParams><stages/><features/>"
      "</cascade></opencv_storage>";
  const auto r = parse_cascade(haar_with_big_cat_count);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::Integer);
  EXPECT_EQ(r.error().describe(),
            "invalid integer \"256\": number too large to fit in target type");

  // An LBP file that fails elsewhere, through the internal channel, is named as LBP there too.
  const std::string lbp_without_stages =
      "<opencv_storage><cascade><featureType>LBP</featureType><features/></cascade>"
      "</opencv_storage>";
  try {
    (void)parse_cascade(lbp_without_stages);
    ADD_FAILURE() << "loaded";
  } catch (const common::InternalError& e) {
    EXPECT_EQ(e.condition(), kLbp);
  }
}

// The feature type comes from the file: anything but a short plain word is quoted and
// escaped, so the message stays one line.
TEST(CascadeRefusalTest, FeatureTypesFromTheFileStayOnOneLine) {
  const struct {
    const char* type;
    const char* named;
  } cases[] = {
      {"HOG", "the file is an HOG cascade; only Haar cascades are supported"},
      {"\f\nHAAR\t", "the file is an \"\\x0c\\x0aHAAR\\x09\" cascade; only Haar cascades are supported"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("<opencv_storage><cascade><featureType>") + c.type +
                             "</featureType><height>24</height><width>24</width><stageParams>"
                             "<maxWeakCount>x</maxWeakCount></stageParams><features/><stages/>"
                             "</cascade></opencv_storage>";
    const auto r = parse_cascade(text);
    ASSERT_FALSE(r.has_value()) << c.type;
    EXPECT_EQ(r.error().describe(), c.named);
  }
}

}  // namespace
}  // namespace quorvane::tindrel
