// The cascade reader: what it keeps from a file, every way a load fails and through which
// channel, Debian's cascades, and texts built to break it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

#include "common/check.h"
#include "support/cascade_fixture.h"
#include "support/internal_error.h"
#include "support/temp_dir.h"
#include "tindrel/cascade.h"
#include "support/peers.h"

namespace quorvane::tindrel {
namespace {

using quorvane::testing::CascadeXml;
using quorvane::testing::expect_internal_error;
using quorvane::testing::one_stage;
using quorvane::testing::weak;
using Kind = CascadeLoadError::Kind;

// Parses `text` with standard output captured.
struct Parsed {
  // Holds the two outcomes that parse_cascade returns. Its third outcome, an InternalError, leaves
  // parse_capturing as an exception, so tests that expect one go through internal_error_of
  // instead.
  std::expected<HaarClassifier, CascadeLoadError> result;
  std::string stdout_text;
};

// Captures standard output for its lifetime, also when the code under test throws.
class StdoutCapture {
 public:
  // GoogleTest allows one capture of standard output at a time, so two of these objects must not
  // be alive together.
  StdoutCapture() { ::testing::internal::CaptureStdout(); }
  ~StdoutCapture() {
    // Without this the capture would stay on after an exception, swallowing later output and
    // making the next capture fail. The flag keeps the destructor from ending a capture that
    // take() has already ended.
    if (!done_) ::testing::internal::GetCapturedStdout();
  }
  // Ends the capture as well as returning its text, so it may be called once per object.
  std::string take() {
    done_ = true;
    return ::testing::internal::GetCapturedStdout();
  }

 private:
  bool done_ = false;
};

Parsed parse_capturing(const std::string& text) {
  StdoutCapture capture;
  // The parse is a statement of its own so that everything it prints is written before take() ends
  // the capture.
  auto r = parse_cascade(text);
  return {std::move(r), capture.take()};
}

// The message of the internal error that parsing `text` raises, or "" when none is raised.
std::string internal_error_of(const std::string& text) {
  // Declared outside the try block so that it is still alive in the handler, where its text is
  // checked.
  StdoutCapture capture;
  try {
    (void)parse_cascade(text);
  } catch (const common::InternalError& e) {
    EXPECT_EQ(capture.take(), "") << "an internal error prints nothing";
    return e.what();
  }
  // Also reached when the parse returns a CascadeLoadError. The callers look for a non-empty
  // message, so a failure through the wrong channel shows up as a text that was not found.
  return "";
}

// Applies an edit to a fresh fixture. The rest of the document stays loadable, so a failure can be
// put down to the edited part.
CascadeXml with(std::function<void(CascadeXml&)> edit) {
  CascadeXml x;
  edit(x);
  return x;
}

TEST(CascadeParserTest, LoadsTheFixture) {
  const auto p = parse_capturing(CascadeXml{}.str());
  ASSERT_TRUE(p.result.has_value()) << p.result.error().describe();
  EXPECT_EQ(p.stdout_text, "");
  const HaarClassifier& c = *p.result;
  EXPECT_EQ(c.height, 24);
  EXPECT_EQ(c.width, 24);
  EXPECT_EQ(c.stage_max_weak_count, 3);
  EXPECT_EQ(c.feature_max_cat_count, 0);
  // This counts the child nodes of <stages>, not just the stages. The fixture has no white space
  // or comments between them, so both counts are 1 here; DocumentStructure shows them apart.
  EXPECT_EQ(c.stage_num, 1u);
  ASSERT_EQ(c.features.size(), 1u);
  ASSERT_EQ(c.stages.size(), 1u);
  const auto& s = c.stages[0];
  EXPECT_EQ(s.max_weak_count, 1u);
  EXPECT_EQ(s.treshold, -1.5);
  ASSERT_EQ(s.weak_classifiers.size(), 1u);
  const auto& w = s.weak_classifiers[0];
  EXPECT_EQ(w.left, 0.0f);
  EXPECT_EQ(w.right, -1.0f);
  EXPECT_EQ(w.threshold, 0.25);
  EXPECT_EQ(w.leaf_values, (std::vector<double>{-0.5, 0.75}));
  // The fields are x, y, width, height and weight, in the order the file gives them.
  const std::vector<HaarClassifierFeatureRect> rects = {{0, 0, 4, 2, -1}, {0, 1, 4, 1, 2}};
  EXPECT_EQ(w.feature.rects, rects);
  EXPECT_FALSE(w.feature.tilted);
  // A weak classifier holds the feature itself, looked up in the pool by the index in its
  // <internalNodes>, rather than the index.
  EXPECT_EQ(w.feature, c.features[0]);
}

// Every way a load can fail, with the channel it must take.
TEST(CascadeParserTest, FailureTable) {
  // A row with a kind expects a returned CascadeLoadError and its message is not looked at. A row
  // without one expects an exception whose text contains the message.
  struct Case {
    const char* name;
    std::string xml;
    std::optional<Kind> kind;  // nullopt: an internal error containing `message`
    std::string message;
  };
  auto x = [](std::function<void(CascadeXml&)> e) { return with(std::move(e)).str(); };
  // Some rows pin an order or a boundary. With x = 999 and weight "x" both numbers are bad, and
  // the Float kind shows that the weight is read first. A <height> whose first child is a comment
  // counts as having no text, although 24 follows. The UTF-8 row expects 6 valid bytes because
  // "<a><b>" is six bytes long and the bad byte comes right after it.
  const Case cases[] = {
      {"not well-formed", "<a><b></a>", Kind::Xml, ""},
      {"empty text", "", Kind::Xml, ""},
      {"no element in document element", "<opencv_storage>  </opencv_storage>", std::nullopt,
       "holds no element"},
      {"missing features", x([](auto& c) { c.features = ""; }), std::nullopt, "<features>"},
      {"missing stages", x([](auto& c) { c.stages = ""; }), std::nullopt, "<stages>"},
      {"missing height", x([](auto& c) { c.height = ""; }), std::nullopt, "<height>"},
      {"missing width", x([](auto& c) { c.width = ""; }), std::nullopt, "<width>"},
      {"missing stageParams", x([](auto& c) { c.stage_params = ""; }), std::nullopt,
       "<stageParams>"},
      {"missing cascade maxWeakCount", x([](auto& c) { c.stage_params = "<stageParams/>"; }),
       std::nullopt, "<maxWeakCount>"},
      {"missing featureParams", x([](auto& c) { c.feature_params = ""; }), std::nullopt,
       "<featureParams>"},
      {"missing maxCatCount", x([](auto& c) { c.feature_params = "<featureParams/>"; }),
       std::nullopt, "<maxCatCount>"},
      {"missing rects", x([](auto& c) { c.features = "<features><_/></features>"; }),
       std::nullopt, "<rects>"},
      {"missing stageThreshold",
       x([](auto& c) {
         // The stage is written out whole because the element left out belongs to the stage
         // itself, not to a weak classifier inside it.
         c.stages = "<stages><_><maxWeakCount>1</maxWeakCount><weakClassifiers/></_></stages>";
       }),
       std::nullopt, "<stageThreshold>"},
      {"missing weakClassifiers",
       x([](auto& c) {
         c.stages = "<stages><_><maxWeakCount>1</maxWeakCount>"
                    "<stageThreshold>1</stageThreshold></_></stages>";
       }),
       std::nullopt, "<weakClassifiers>"},
      {"missing internalNodes",
       x([](auto& c) { c.stages = one_stage("<_><leafValues>1 2</leafValues></_>"); }),
       std::nullopt, "<internalNodes>"},
      {"missing leafValues",
       x([](auto& c) { c.stages = one_stage("<_><internalNodes>0 -1 0 1</internalNodes></_>"); }),
       std::nullopt, "<leafValues>"},
      {"empty height", x([](auto& c) { c.height = "<height></height>"; }), std::nullopt,
       "<height> has no text"},
      {"height starting with a comment",
       x([](auto& c) { c.height = "<height><!-- c -->24</height>"; }), std::nullopt,
       "<height> has no text"},
      {"empty leafValues", x([](auto& c) { c.stages = one_stage(weak("0 -1 0 1", "")); }),
       std::nullopt, "<leafValues> has no text"},
      {"height with spaces", x([](auto& c) { c.height = "<height> 24 </height>"; }), Kind::Integer,
       ""},
      {"height with a line break", x([](auto& c) { c.height = "<height>24\n</height>"; }),
       Kind::Integer, ""},
      {"width 300", x([](auto& c) { c.width = "<width>300</width>"; }), Kind::Integer, ""},
      {"cascade maxWeakCount 256",
       x([](auto& c) { c.stage_params = "<stageParams><maxWeakCount>256</maxWeakCount></stageParams>"; }),
       Kind::Integer, ""},
      {"maxCatCount -1",
       x([](auto& c) { c.feature_params = "<featureParams><maxCatCount>-1</maxCatCount></featureParams>"; }),
       Kind::Integer, ""},
      {"stage maxWeakCount 1.5",
       x([](auto& c) {
         // A count must be a plain integer: 1.5 is refused, unlike a rectangle's weight, which is
         // read as a float and then cut to an integer.
         c.stages = "<stages><_><maxWeakCount>1.5</maxWeakCount><stageThreshold>1</stageThreshold>"
                    "<weakClassifiers/></_></stages>";
       }),
       Kind::Integer, ""},
      {"rectangle x 256",
       x([](auto& c) { c.features = "<features><_><rects><_>256 0 1 1 1</_></rects></_></features>"; }),
       Kind::Integer, ""},
      {"rectangle y -1",
       x([](auto& c) { c.features = "<features><_><rects><_>0 -1 1 1 1</_></rects></_></features>"; }),
       Kind::Integer, ""},
      {"stageThreshold not a float",
       x([](auto& c) { c.stages = one_stage(weak("0 -1 0 1", "1 2"), "abc"); }), Kind::Float, ""},
      {"rectangle weight not a float",
       x([](auto& c) { c.features = "<features><_><rects><_>0 0 1 1 one</_></rects></_></features>"; }),
       Kind::Float, ""},
      {"weight checked before coordinates",
       x([](auto& c) { c.features = "<features><_><rects><_>999 0 1 1 x</_></rects></_></features>"; }),
       Kind::Float, ""},
      {"rectangle with four values",
       x([](auto& c) { c.features = "<features><_><rects><_>0 0 1 1</_></rects></_></features>"; }),
       std::nullopt, "found 4 values in a rectangle, expected 5. Expected values for features: x, y, width, height, weight"},
      {"rectangle with six values",
       x([](auto& c) { c.features = "<features><_><rects><_>0 0 1 1 1 1</_></rects></_></features>"; }),
       std::nullopt, "found 6 values in a rectangle, expected 5. Expected values for features: x, y, width, height, weight"},
      {"internalNodes with three values",
       x([](auto& c) { c.stages = one_stage(weak("0 -1 0", "1 2")); }), std::nullopt,
       "holds 3 values, needs at least 4"},
      {"internalNodes left malformed",
       x([](auto& c) { c.stages = one_stage(weak("x -1 0 1", "1 2")); }), std::nullopt,
       "value 1 is not a float"},
      {"internalNodes index malformed",
       x([](auto& c) { c.stages = one_stage(weak("0 -1 -1 1", "1 2")); }), std::nullopt,
       "feature index is not an unsigned integer"},
      {"internalNodes threshold malformed",
       x([](auto& c) { c.stages = one_stage(weak("0 -1 0 1..", "1 2")); }), std::nullopt,
       "value 4 is not a float"},
      {"feature index equal to the pool size",
       x([](auto& c) { c.stages = one_stage(weak("0 -1 1 1", "1 2")); }), std::nullopt,
       "feature index 1 is past the 1 features"},
      {"feature index 0 with an empty pool",
       x([](auto& c) { c.features = "<features/>"; }), std::nullopt,
       "feature index 0 is past the 0 features"},
      {"leafValues malformed", x([](auto& c) { c.stages = one_stage(weak("0 -1 0 1", "1 zz")); }),
       std::nullopt, "<leafValues> value is not a float"},
      {"invalid UTF-8", "<a><b>\xff</b></a>", std::nullopt, "not valid UTF-8 (only the first 6 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two channels need different helpers, since parse_capturing lets an InternalError escape
    // and would end the test.
    if (c.kind) {
      const auto p = parse_capturing(c.xml);
      ASSERT_FALSE(p.result.has_value());
      EXPECT_EQ(p.result.error().kind(), *c.kind) << p.result.error().describe();
      if (*c.kind == Kind::Xml) {
        // Malformed XML is the one kind here that prints, and it prints exactly this line, so the
        // text is compared whole and not searched.
        EXPECT_EQ(p.stdout_text, "Error: " + p.result.error().xml_description() + ".\n");
      } else {
        EXPECT_EQ(p.stdout_text, "") << "a bad number prints nothing";
      }
      EXPECT_EQ(p.result.error().describe().find('\n'), std::string::npos);
    } else {
      const std::string msg = internal_error_of(c.xml);
      EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
      // The message must also name the parser's source file, which shows that the error was raised
      // there and not in a layer below.
      EXPECT_NE(msg.find("src/tindrel/cascade_parser.cpp:"), std::string::npos) << msg;
    }
  }
}

// The errors are built directly, without a parse, so this covers the wording alone. In the second
// row the quoted text holds a line break, which must come out as the four characters \x0a to keep
// the description on one line.
TEST(CascadeParserTest, ErrorDescriptionsAreOneLineAndNameTheCause) {
  const struct {
    CascadeLoadError error;
    const char* contains;
  } cases[] = {
      {CascadeLoadError::integer(IntegerErrorCause::Empty, ""), "empty"},
      {CascadeLoadError::integer(IntegerErrorCause::InvalidDigit, "1\n2"), "\"1\\x0a2\": invalid digit"},
      {CascadeLoadError::integer(IntegerErrorCause::TooLarge, "256"), "too large"},
      {CascadeLoadError::floating(FloatErrorCause::Empty, ""), "empty"},
      {CascadeLoadError::floating(FloatErrorCause::Invalid, "x"), "invalid float literal"},
      {CascadeLoadError::xml("Unexpected end of file at offset 3"), "Unexpected end of file"},
  };
  for (const auto& c : cases) {
    const std::string d = c.error.describe();
    EXPECT_NE(d.find(c.contains), std::string::npos) << d;
    EXPECT_EQ(d.find('\n'), std::string::npos) << d;
  }
}

TEST(CascadeParserTest, WeightsAndCoordinates) {
  // The last two rows show that runs of white space, Unicode spaces included, count as one
  // separator. The literal is split after \xa0 and \x80 because a hex escape would otherwise
  // swallow the digit that follows it.
  const struct {
    const char* rect;
    HaarClassifierFeatureRect want;
  } cases[] = {
      {"1 2 3 4 2", {1, 2, 3, 4, 2}},     {"1 2 3 4 2.", {1, 2, 3, 4, 2}},
      {"1 2 3 4 +2", {1, 2, 3, 4, 2}},    {"1 2 3 4 2e0", {1, 2, 3, 4, 2}},
      {"1 2 3 4 2.9", {1, 2, 3, 4, 2}},   {"1 2 3 4 -0.5", {1, 2, 3, 4, 0}},
      {"1 2 3 4 -1.5", {1, 2, 3, 4, -1}}, {"1 2 3 4 40000", {1, 2, 3, 4, 32767}},
      {"1 2 3 4 -1e9", {1, 2, 3, 4, -32768}}, {"1 2 3 4 NaN", {1, 2, 3, 4, 0}},
      {"0255 0 255 +9 1", {255, 0, 255, 9, 1}},
      {"\t1\n 2   3\r\n4\t5 ", {1, 2, 3, 4, 5}},
      {"1\xc2\xa0" "2\xe3\x80\x80" "3 4 5", {1, 2, 3, 4, 5}},  // NO-BREAK and IDEOGRAPHIC SPACE
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rect);
    CascadeXml x;
    // The pool is replaced by one feature and must not become empty, as the fixture's weak
    // classifier still names feature 0.
    x.features = std::string("<features><_><rects><_>") + c.rect + "</_></rects></_></features>";
    const auto p = parse_capturing(x.str());
    ASSERT_TRUE(p.result.has_value()) << p.result.error().describe();
    ASSERT_EQ(p.result->features[0].rects.size(), 1u);
    EXPECT_EQ(p.result->features[0].rects[0], c.want);
  }
}

TEST(CascadeParserTest, DocumentStructure) {
  // Children in any order, the first of two same-named elements wins, prefixes are ignored,
  // the outer names do not matter.
  const std::string doc =
      "<root><x:anything xmlns:x='u'>"
      "<features><_><rects><q:r xmlns:q='v'>0 0 2 2 1</q:r></rects><tilted>1</tilted></_>"
      "<other><rects><_>0 0 9 9 9</_></rects></other>"
      "<_><rects><_>1 1 1 1 -1</_><_>2 2 2 2 3</_></rects></_></features>"
      "<width>20</width><width>99</width><height>10</height>"
      "<stages>\n  <!-- one -->\n  <_><weakClassifiers>"
      "<_><leafValues>\n   1 2\n  </leafValues><internalNodes>\n  0 -1 1 5e-1 7 8 9 10\n</internalNodes></_>"
      "<skip><internalNodes>0 0 0 0</internalNodes><leafValues>1 1</leafValues></skip>"
      "<_><internalNodes>1 2 1 3</internalNodes><leafValues>  \t </leafValues></_>"
      "</weakClassifiers><stageThreshold>0.5</stageThreshold><maxWeakCount>256</maxWeakCount></_>"
      "\n  <!-- two -->\n  <_><maxWeakCount>0</maxWeakCount><stageThreshold>-inf</stageThreshold>"
      "<weakClassifiers/></_>\n  <!-- three -->\n  <_><maxWeakCount>0</maxWeakCount>"
      "<stageThreshold>1</stageThreshold><weakClassifiers></weakClassifiers></_>\n</stages>"
      "<p:featureParams xmlns:p='w'><maxCatCount>+0</maxCatCount></p:featureParams>"
      "<stageParams><maxWeakCount>255</maxWeakCount></stageParams>"
      "</x:anything></root>";
  // The document mixes what is read with what is passed over. <other> among the features and
  // <skip> among the weak classifiers are ignored because they are not named "_", whereas inside
  // <rects> the element q:r is read as a rectangle whatever its name.
  const auto p = parse_capturing(doc);
  ASSERT_TRUE(p.result.has_value()) << p.result.error().describe();
  const HaarClassifier& c = *p.result;
  EXPECT_EQ(c.width, 20);
  EXPECT_EQ(c.height, 10);
  // 255 is the largest value this field takes; FailureTable shows 256 refused.
  EXPECT_EQ(c.stage_max_weak_count, 255);
  // Three stages, three comments, seven whitespace text nodes.
  EXPECT_EQ(c.stage_num, 13u);
  // The list holds the stage elements alone, so code that walks the stages must go by its size and
  // not by stage_num, which is 13 here.
  ASSERT_EQ(c.stages.size(), 3u);
  ASSERT_EQ(c.features.size(), 2u);  // <other> takes no index
  // The document gives this feature <tilted>1</tilted>, and the flag is still expected to be
  // false.
  EXPECT_FALSE(c.features[0].tilted);
  EXPECT_EQ(c.features[0].rects, (std::vector<HaarClassifierFeatureRect>{{0, 0, 2, 2, 1}}));
  const auto& s0 = c.stages[0];
  // A stage's own count is not held to the 8-bit limit of the cascade-wide one, nor checked
  // against the list: it says 256 while two weak classifiers follow.
  EXPECT_EQ(s0.max_weak_count, 256u);
  ASSERT_EQ(s0.weak_classifiers.size(), 2u);
  // The text is "0 -1 1 5e-1 7 8 9 10". The first four values are left, right, feature index 1 and
  // threshold 0.5, and the values after them are ignored.
  EXPECT_EQ(s0.weak_classifiers[0].threshold, 0.5);
  EXPECT_EQ(s0.weak_classifiers[0].leaf_values, (std::vector<double>{1, 2}));
  // White space alone is a text with no values in it, which loads as an empty list. An element
  // with no text at all is an internal error, as the "empty leafValues" row of FailureTable shows.
  EXPECT_TRUE(s0.weak_classifiers[1].leaf_values.empty());
  // Two weak classifiers naming one feature hold equal, separate copies.
  EXPECT_EQ(s0.weak_classifiers[0].feature, c.features[1]);
  EXPECT_EQ(s0.weak_classifiers[1].feature, c.features[1]);
  // Comparing the data pointers proves that the rectangles were copied, since the equality checks
  // above would also hold for shared storage.
  EXPECT_NE(s0.weak_classifiers[0].feature.rects.data(), s0.weak_classifiers[1].feature.rects.data());
  // The text "-inf" is accepted as a float, so code that uses a stage threshold has to cope with
  // infinities.
  EXPECT_EQ(c.stages[1].treshold, -std::numeric_limits<double>::infinity());
}

TEST(CascadeParserTest, TextAroundCdataAndReferencesIsOneText) {
  CascadeXml x;
  // The text "2" and the CDATA "4" join to "24", and in the width below &#50; is the character 2,
  // which again gives "24". A reader that took the first piece alone would load a height of 2.
  x.height = "<height>2<![CDATA[4]]></height>";
  x.width = "<width>&#50;4</width>";
  const auto p = parse_capturing(x.str());
  ASSERT_TRUE(p.result.has_value()) << p.result.error().describe();
  EXPECT_EQ(p.result->height, 24);
  EXPECT_EQ(p.result->width, 24);
  CascadeXml y;
  // The pieces a, b and c must become one text node. Counted apart they would make stage_num 4
  // instead of 2.
  y.stages = "<stages>a<![CDATA[b]]>c<_><maxWeakCount>0</maxWeakCount><stageThreshold>0"
             "</stageThreshold><weakClassifiers/></_></stages>";
  const auto q = parse_capturing(y.str());
  ASSERT_TRUE(q.result.has_value());
  EXPECT_EQ(q.result->stage_num, 2u);  // one merged text node and the stage
}

TEST(CascadeParserTest, EntitiesAreNotExpanded) {
  CascadeXml x;
  x.height = "<height>&lol3;</height>";
  // Expanded, lol3 would be 10 * 10 copies of "lol", 300 characters. The fixture's first line is
  // cut off because this text brings its own XML declaration, which may stand only at the very
  // start of a document.
  const std::string bomb =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]>" +
      x.str().substr(x.str().find('\n'));
  const auto p = parse_capturing(bomb);
  ASSERT_FALSE(p.result.has_value());
  // The reference reaches the number reader as plain text, so the load fails as a bad integer and
  // not as malformed XML.
  EXPECT_EQ(p.result.error().kind(), Kind::Integer);
}

TEST(CascadeParserTest, FromXmlReadsFilesAndRefusesWhatIsNotOne) {
  const quorvane::testing::TempDir tmp;
  const auto& dir = tmp.path();
  const auto file = tmp.write("c.xml", CascadeXml{}.str());
  // The lambda ends the capture before the assertions run; a failure message printed during a
  // capture would be swallowed.
  auto loaded = [&] {
    StdoutCapture capture;
    return HaarClassifier::from_xml(file.string());
  }();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->stages.size(), 1u);

  // Trouble with the path itself is an internal error, not a CascadeLoadError. A directory gets a
  // message of its own, apart from a path that cannot be opened.
  const struct {
    std::string path;
    const char* message;
  } bad[] = {{"", "cannot open"},
             {(dir / "missing.xml").string(), "No such file"},
             {dir.string(), "not a regular file"}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.path);
    expect_internal_error([&] { (void)HaarClassifier::from_xml(b.path); }, b.message);
  }
}

// The cascades Debian ships: the boosted-Haar ones load with the counts in their files, the
// old-layout and LBP ones fail cleanly.
TEST(CascadeParserTest, OpencvCascades) {
  const std::filesystem::path root = QUORVANE_OPENCV_CASCADES;
  if (!std::filesystem::exists(root / "haarcascades")) QUORVANE_SKIP_WITHOUT_PEER("opencv-data");
  // Weak classifiers and features are counted apart because neither follows from the other. The
  // pool is loaded whole, so alt2 has 2094 features for 1047 weak classifiers, while
  // frontalcatface has 1275 weak classifiers sharing 1056 features.
  const struct {
    const char* file;
    std::size_t stages, weak, features;
  } good[] = {
      {"haarcascade_eye.xml", 24, 1066, 1066},
      {"haarcascade_eye_tree_eyeglasses.xml", 30, 851, 2553},
      {"haarcascade_frontalcatface.xml", 20, 1275, 1056},
      {"haarcascade_frontalcatface_extended.xml", 20, 1184, 997},
      {"haarcascade_frontalface_alt.xml", 22, 2135, 2135},
      {"haarcascade_frontalface_alt2.xml", 20, 1047, 2094},
      {"haarcascade_frontalface_default.xml", 25, 2913, 2913},
      {"haarcascade_fullbody.xml", 30, 1464, 1464},
      {"haarcascade_lefteye_2splits.xml", 20, 366, 732},
      {"haarcascade_lowerbody.xml", 27, 1221, 1221},
      {"haarcascade_profileface.xml", 26, 2609, 2609},
      {"haarcascade_righteye_2splits.xml", 20, 368, 736},
      {"haarcascade_russian_plate_number.xml", 20, 212, 208},
      {"haarcascade_smile.xml", 20, 569, 569},
      {"haarcascade_upperbody.xml", 30, 2423, 2423},
  };
  for (const auto& g : good) {
    SCOPED_TRACE(g.file);
    auto c = [&] {
      StdoutCapture capture;
      return HaarClassifier::from_xml((root / "haarcascades" / g.file).string());
    }();
    ASSERT_TRUE(c.has_value()) << c.error().describe();
    // The files spread their weak classifiers over the stages, so the total is summed before it is
    // compared.
    std::size_t weak_count = 0;
    for (const auto& s : c->stages) weak_count += s.weak_classifiers.size();
    EXPECT_EQ(c->stages.size(), g.stages);
    EXPECT_EQ(weak_count, g.weak);
    EXPECT_EQ(c->features.size(), g.features);
  }
  // The tree cascade declares a cascade-wide maxWeakCount of 406, more than its 8-bit field
  // holds, so it is refused with an integer error like any other out-of-range count.
  for (const char* file : {"haarcascades/haarcascade_licence_plate_rus_16stages.xml",
                           "haarcascades/haarcascade_frontalface_alt_tree.xml",
                           "lbpcascades/lbpcascade_frontalface.xml",
                           "lbpcascades/lbpcascade_profileface.xml"}) {
    SCOPED_TRACE(file);
    // Collects the text of a failure from either channel, since these files do not all have to
    // fail the same way. It stays empty when the file loads, and that is what the check after the
    // block catches.
    std::string failure;
    {
      // The inner block closes the capture before the expectations below, so that their messages
      // reach the console.
      StdoutCapture capture;
      try {
        auto c = HaarClassifier::from_xml((root / file).string());
        if (!c) failure = c.error().describe();
      } catch (const common::InternalError& e) {
        failure = e.what();
      }
    }
    EXPECT_NE(failure, "") << "loaded";
    EXPECT_EQ(failure.find('\n'), std::string::npos);
  }
}

// Texts built to break a reader: each must end in one clear outcome, quickly and in bounded
// memory.
TEST(CascadeParserTest, HostileTexts) {
  // Three of the outcomes match the kinds of CascadeLoadError. Loads and Internal stand for
  // success and for an exception.
  enum Outcome { Loads, Xml, Integer, Float, Internal };
  struct Case {
    const char* name;
    std::string xml;
    Outcome outcome;
    std::string message;  // in the description or the internal error
    // Run for rows that load, and null where loading is all that matters.
    std::function<void(const HaarClassifier&)> check = nullptr;
  };
  auto x = [](std::function<void(CascadeXml&)> e) { return with(std::move(e)).str(); };
  // Too large for the integer fields, where it must give an error, and beyond the range of a
  // double, where it must give infinity.
  const std::string nines(10000, '9');
  const std::string fixture = CascadeXml{}.str();
  // The fixture without its first line, for rows that put their own XML declaration and document
  // type in front.
  const std::string body = fixture.substr(fixture.find('\n'));
  // Builds nine levels in which an entity names the one below ten times. Expanded, l9 would be
  // 10^9 copies of "lol", about 3 GB, so a reader that expanded it would run out of time or
  // memory.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY l0 \"lol\">";
  for (int i = 1; i <= 9; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]>";
  // One feature of 4096 rectangles named by 1025 weak classifiers: 4198400 copies.
  std::string many_rects, many_weak;
  // The limit of 4194304 rectangles is 4096 * 1024. The product for 1024 weak classifiers would
  // just reach it, and the 1025th goes over, although the document itself stays small.
  for (int i = 0; i < 4096; ++i) many_rects += "<_>0 0 1 1 1</_>";
  for (int i = 0; i < 1025; ++i) many_weak += weak("0 -1 0 0", "0 1");
  // The junk after the NUL is built with an explicit length of 7, as a plain literal would end at
  // the NUL and append nothing. The expected offset is then the fixture's size, the position right
  // after its last byte.
  const Case cases[] = {
      {"NUL byte inside the document",
       [&] { std::string t = fixture; t.insert(t.find("<stages>"), 1, '\0'); return t; }(), Xml,
       "NUL character at offset"},
      // The reader would stop at the NUL and load the document before it.
      {"NUL byte after the document", fixture + std::string("\0<junk>", 7), Xml,
       "NUL character at offset " + std::to_string(fixture.size())},
      {"100000 nested elements inside the cascade",
       x([](auto& c) {
         // The nest is appended after <height>, as an unknown element beside it. It must be passed
         // over without the depth exhausting the stack, and the height must still be 24.
         std::string deep;
         for (int i = 0; i < 100000; ++i) deep += "<n>";
         for (int i = 0; i < 100000; ++i) deep += "</n>";
         c.height += deep;
       }),
       Loads, "", [](const HaarClassifier& c) { EXPECT_EQ(c.height, 24); }},
      {"100000 unclosed elements",
       [] {
         // The same depth with no closing tags: the reader has to report malformed XML after
         // opening them all.
         std::string t = "<a><b>";
         for (int i = 0; i < 100000; ++i) t += "<n>";
         return t;
       }(),
       Xml, ""},
      {"height of 10000 digits", x([&](auto& c) { c.height = "<height>" + nines + "</height>"; }),
       Integer, "too large"},
      {"height of 10000 digits, most of them leading zeros",
       x([](auto& c) { c.height = "<height>" + std::string(9998, '0') + "24</height>"; }), Loads,
       "", [](const HaarClassifier& c) { EXPECT_EQ(c.height, 24); }},
      {"rectangle width of 10000 digits",
       x([&](auto& c) { c.features = "<features><_><rects><_>0 0 " + nines + " 1 1</_></rects></_></features>"; }),
       Integer, "too large"},
      {"stage threshold of 10000 digits", x([&](auto& c) { c.stages = one_stage(weak("0 -1 0 1", "1 2"), nines); }),
       Loads, "",
       [](const HaarClassifier& c) { EXPECT_EQ(c.stages[0].treshold, std::numeric_limits<double>::infinity()); }},
      {"stage threshold with an exponent of 10000 digits",
       x([&](auto& c) { c.stages = one_stage(weak("0 -1 0 1", "1 2"), "-1e" + nines); }), Loads, "",
       [](const HaarClassifier& c) { EXPECT_EQ(c.stages[0].treshold, -std::numeric_limits<double>::infinity()); }},
      {"leaf value with 10000 zeros after the point",
       x([](auto& c) { c.stages = one_stage(weak("0 -1 0 1", "0." + std::string(10000, '0') + "1 2")); }),
       Loads, "", [](const HaarClassifier& c) { EXPECT_EQ(c.stages[0].weak_classifiers[0].leaf_values[0], 0.0); }},
      {"feature index of 10000 digits", x([&](auto& c) { c.stages = one_stage(weak("0 -1 " + nines + " 1", "1 2")); }),
       Internal, "feature index is not an unsigned integer"},
      {"nine levels of entities are not expanded",
       laughs + [&] {
         // Puts the entity where the stage threshold -1.5 stood. The description must quote "&l9;"
         // itself, which shows that the float reader saw the name and not an expansion.
         std::string t = body;
         t.replace(t.find("-1.5"), 4, "&l9;");
         return t;
       }(),
       Float, "&l9;"},
      {"an external entity is not read",
       "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e SYSTEM \"/etc/hostname\">]>" + [&] {
         std::string t = body;
         // Ten characters are replaced, the tag and its "24". If the file had been read, its
         // content would stand in the error in place of "&e;".
         t.replace(t.find("<height>24"), 10, "<height>&e;");
         return t;
       }(),
       Integer, "&e;"},
      {"no stages", x([](auto& c) { c.stages = "<stages/>"; }), Loads, "",
       [](const HaarClassifier& c) { EXPECT_TRUE(c.stages.empty()); }},
      {"window width 0", x([](auto& c) { c.width = "<width>0</width>"; }), Internal,
       "the cascade window is 0 x 24 pixels"},
      {"window height 0", x([](auto& c) { c.height = "<height>0</height>"; }), Internal,
       "the cascade window is 24 x 0 pixels"},
      {"a number error is reported before the window's size",
       x([](auto& c) {
         // Both faults are present at once. The Float outcome pins the order: numbers are read
         // throughout the document before the window's size is tested.
         c.width = "<width>0</width>";
         c.stages = one_stage(weak("0 -1 0 1", "1 2"), "x");
       }),
       Float, ""},
      {"many weak classifiers copying one large feature",
       x([&](auto& c) {
         c.features = "<features><_><rects>" + many_rects + "</rects></_></features>";
         c.stages = one_stage(many_weak);
       }),
       Internal, "the weak classifiers hold more than 4194304 rectangles in all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Handled first because these texts throw, and parse_capturing would let the exception
    // through.
    if (c.outcome == Internal) {
      const std::string msg = internal_error_of(c.xml);
      EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
      continue;
    }
    const auto p = parse_capturing(c.xml);
    if (c.outcome == Loads) {
      ASSERT_TRUE(p.result.has_value()) << p.result.error().describe();
      EXPECT_EQ(p.stdout_text, "");
      if (c.check) c.check(*p.result);
      continue;
    }
    ASSERT_FALSE(p.result.has_value());
    // Internal and Loads have been dealt with above, so what is left maps onto one of the three
    // kinds.
    const Kind want = c.outcome == Xml ? Kind::Xml : c.outcome == Integer ? Kind::Integer : Kind::Float;
    EXPECT_EQ(p.result.error().kind(), want) << p.result.error().describe();
    EXPECT_NE(p.result.error().describe().find(c.message), std::string::npos)
        << p.result.error().describe();
    // As in FailureTable, malformed XML prints its one line and a bad number prints nothing.
    EXPECT_EQ(p.stdout_text, want == Kind::Xml ? "Error: " + p.result.error().xml_description() + ".\n" : "");
  }
}

// A cascade cut off anywhere before the end of its document element is not well-formed: the
// reader rejects it, with its one "Error: " line, instead of loading a part of it.
TEST(CascadeParserTest, EveryTruncationIsAnXmlError) {
  const std::string text = CascadeXml{}.str();
  // One past the closing bracket of the last tag. Whatever follows it, such as a final line break,
  // may be missing without harm.
  const std::size_t end = text.rfind('>') + 1;
  // Runs from the empty text up to the whole one, both included. At cut = end - 1 just the last
  // bracket is missing, and that must still be refused.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    const auto p = parse_capturing(text.substr(0, cut));
    if (cut < end) {
      ASSERT_FALSE(p.result.has_value());
      EXPECT_EQ(p.result.error().kind(), Kind::Xml);
      EXPECT_EQ(p.stdout_text, "Error: " + p.result.error().xml_description() + ".\n");
    } else {
      EXPECT_TRUE(p.result.has_value());
    }
  }
}

}  // namespace
}  // namespace quorvane::tindrel
