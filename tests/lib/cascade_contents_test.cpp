// The cascade-contents exports and the pictures drawn from them: what they say agrees with the
// XML (read here independently with pugixml), indices are checked, and the atlas holds exactly
// the file's rectangles, tilted ones as the pixels the detector's rotated sums read.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/image.h"
#include "quorvane/quorvane.h"
#include "support/temp_dir.h"
#include "tindrel/detector_image.h"
#include "support/peers.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Scope guard for the library's quiet flag. The destructor sets the flag to false rather than to
// its earlier value, so a nested Quiet would end the silence of the outer one as soon as it went
// out of scope.
struct Quiet {
  Quiet() { quorvane_set_quiet(true); }
  ~Quiet() { quorvane_set_quiet(false); }
};

// Owns one classifier for the length of a scope. Copying is deleted because two copies would free
// the same pointer. For a refused file h is null, and the destructor passes that null on to the
// free function as well.
struct Handle {
  explicit Handle(const std::string& path) : h(classifier_new(path.c_str())) {}
  ~Handle() { quorvane_classifier_free(h); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HaarClassifier* h;
};

// Splits at any run of whitespace, line breaks included, so the layout of the XML text does not
// matter. Text that is blank gives an empty list.
std::vector<std::string> pieces(const char* text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string p; in >> p;) out.push_back(p);
  return out;
}

// Turns the null that stands for "no error" into an empty string, so callers can search or print
// the result without a check. The text is copied, so a later library call cannot change it.
std::string last_error() {
  const char* e = quorvane_last_error();
  return e != nullptr ? e : "";
}

// What the file says, counted straight from the XML.
struct XmlCascade {
  unsigned width = 0, height = 0;
  // One weak classifier. The counts cover the whole tree, but feature and threshold are those of
  // its first node only, which is what the comparison with QuorvaneWeak uses.
  struct Weak {
    std::size_t nodes = 0, leaves = 0;
    std::uint64_t feature = 0;
    double threshold = 0;
  };
  struct Stage {
    double threshold = 0;
    std::uint64_t max_weak_count = 0;
    std::vector<Weak> weaks;
  };
  std::vector<Stage> stages;
  struct Feature {
    bool tilted = false;
    // Each rectangle stays as the words of the file: x, y, width, height, weight. They are turned
    // into numbers only where they are compared.
    std::vector<std::vector<std::string>> rects;
  };
  std::vector<Feature> features;
};

// Builds the expected values without touching the library under test, so that a parsing mistake
// there cannot hide in both sides of a comparison. A failed load is only an EXPECT, since ASSERT
// needs a function that returns void; the code then carries on with an empty document.
XmlCascade read_xml(const std::string& path) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_file(path.c_str()));
  // The cascade node is taken by position, as the first child of the root, so its tag name plays
  // no part.
  const pugi::xml_node cascade = doc.document_element().first_child();
  XmlCascade x;
  x.width = cascade.child("width").text().as_uint();
  x.height = cascade.child("height").text().as_uint();
  for (const pugi::xml_node f : cascade.child("features").children("_")) {
    XmlCascade::Feature feature;
    // A feature without a tilted element counts as upright, because the missing text reads as "0".
    feature.tilted = std::string(f.child("tilted").text().as_string("0")) == "1";
    // All children are walked and filtered by type, so stray text between the rectangles does not
    // become a rectangle.
    for (const pugi::xml_node r : f.child("rects").children())
      if (r.type() == pugi::node_element) feature.rects.push_back(pieces(r.text().get()));
    x.features.push_back(feature);
  }
  for (const pugi::xml_node s : cascade.child("stages").children("_")) {
    XmlCascade::Stage stage;
    stage.threshold = std::strtod(s.child("stageThreshold").text().get(), nullptr);
    stage.max_weak_count = std::strtoull(s.child("maxWeakCount").text().get(), nullptr, 10);
    for (const pugi::xml_node w : s.child("weakClassifiers").children("_")) {
      const auto nodes = pieces(w.child("internalNodes").text().get());
      XmlCascade::Weak weak;
      // A node takes four words: left, right, feature, threshold. "0 -1 2 3" is therefore one node
      // that uses feature 2 with threshold 3, and a tree of three nodes has twelve words.
      weak.nodes = nodes.size() / 4;
      // Words 2 and 3 belong to the first node. The at() calls throw if a classifier has fewer
      // than four words, instead of reading past the list.
      weak.feature = std::strtoull(nodes.at(2).c_str(), nullptr, 10);
      weak.threshold = std::strtod(nodes.at(3).c_str(), nullptr);
      weak.leaves = pieces(w.child("leafValues").text().get()).size();
      stage.weaks.push_back(weak);
    }
    x.stages.push_back(stage);
  }
  return x;
}

// Every Debian cascade: the loadable ones agree with their XML, the others are refused with
// the reason that names their kind.
TEST(CascadeContents, AgreeWithTheXmlOfEveryDebianCascade) {
  // Keyed by bare file name, with a part of the error message expected for it. Any file found in
  // the folders but not listed here has to load, so a newly installed cascade of an unsupported
  // kind fails the test until it is added.
  const std::map<std::string, std::string> refused = {
      {"haarcascade_frontalface_alt_tree.xml", "the file is a tree-based cascade"},
      {"haarcascade_licence_plate_rus_16stages.xml", "the file is in OpenCV's old cascade layout"},
      {"lbpcascade_frontalcatface.xml", "the file is an LBP cascade"},
      {"lbpcascade_frontalface.xml", "the file is an LBP cascade"},
      {"lbpcascade_frontalface_improved.xml", "the file is an LBP cascade"},
      {"lbpcascade_profileface.xml", "the file is an LBP cascade"},
      {"lbpcascade_silverware.xml", "the file is an LBP cascade"},
  };
  std::vector<fs::path> files;
  for (const char* dir : {"haarcascades", "lbpcascades"}) {
    const fs::path folder = fs::path(QUORVANE_OPENCV_CASCADES) / dir;
    if (!fs::exists(folder)) QUORVANE_SKIP_WITHOUT_PEER("opencv-data");
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().extension() == ".xml") files.push_back(e.path());
  }
  // Directory order is unspecified; sorting makes the traces come out in the same order on each
  // run.
  std::sort(files.begin(), files.end());
  // Guards against passing on a nearly empty folder, where the loop below would have little or
  // nothing to check.
  ASSERT_GE(files.size(), 20u);
  // Declared outside the loop so that it covers the loading of each file.
  const Quiet quiet;
  std::size_t loaded = 0;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const Handle c(file.string());
    const auto expected_refusal = refused.find(file.filename().string());
    // A refused file must give both a null handle and the reason. The error is read straight after
    // the constructor, before another library call can replace it.
    if (expected_refusal != refused.end()) {
      EXPECT_EQ(c.h, nullptr);
      EXPECT_NE(last_error().find(expected_refusal->second), std::string::npos) << last_error();
      continue;
    }
    // An ASSERT ends the whole test, not just this file, because the accesses below need a valid
    // handle.
    ASSERT_NE(c.h, nullptr) << last_error();
    ++loaded;
    const XmlCascade x = read_xml(file.string());
    QuorvaneCascadeInfo info{};
    // The caller states the size of the struct before the call; the library refuses one that is
    // too small, as the "small struct" case further down shows.
    info.struct_size = sizeof info;
    ASSERT_EQ(quorvane_classifier_info(c.h, &info), 0) << last_error();
    EXPECT_EQ(info.window_width, x.width);
    EXPECT_EQ(info.window_height, x.height);
    EXPECT_EQ(info.stage_count, x.stages.size());
    EXPECT_EQ(info.feature_count, x.features.size());
    EXPECT_EQ(info.tilted_feature_count,
              std::count_if(x.features.begin(), x.features.end(),
                            [](const auto& f) { return f.tilted; }));
    // Totals are added up from the XML side while the stages are walked, then compared with the
    // library's summary after the loop.
    std::uint64_t weaks = 0, nodes = 0, trees = 0, tilted_weaks = 0;
    for (std::size_t s = 0; s < x.stages.size(); ++s) {
      QuorvaneStage st{};
      st.struct_size = sizeof st;
      ASSERT_EQ(quorvane_classifier_stage(c.h, s, &st), 0);
      EXPECT_EQ(st.weak_count, x.stages[s].weaks.size());
      EXPECT_EQ(st.max_weak_count, x.stages[s].max_weak_count);
      EXPECT_EQ(st.threshold, x.stages[s].threshold);
      for (std::size_t w = 0; w < x.stages[s].weaks.size(); ++w) {
        const XmlCascade::Weak& xw = x.stages[s].weaks[w];
        QuorvaneWeak qw{};
        qw.struct_size = sizeof qw;
        // The loop runs to the XML's count. If the library holds fewer classifiers, this call
        // fails and stops the test before an unfilled struct is compared.
        ASSERT_EQ(quorvane_classifier_weak(c.h, s, w, &qw), 0);
        EXPECT_EQ(qw.node_count, xw.nodes);
        EXPECT_EQ(qw.leaf_count, xw.leaves);
        EXPECT_EQ(qw.feature, static_cast<std::int64_t>(xw.feature));
        EXPECT_EQ(qw.threshold, xw.threshold);
        // Looks up the feature in the shared pool by the index from the first node. at() throws if
        // the file names a feature outside the pool.
        const XmlCascade::Feature& xf = x.features.at(xw.feature);
        EXPECT_EQ(qw.rect_count, xf.rects.size());
        EXPECT_EQ(qw.tilted != 0, xf.tilted);
        ++weaks;
        nodes += xw.nodes;
        // Only classifiers with more than one node count as trees; a stump with a single node adds
        // 0.
        trees += xw.nodes > 1;
        tilted_weaks += xf.tilted;
      }
    }
    EXPECT_EQ(info.weak_count, weaks);
    EXPECT_EQ(info.node_count, nodes);
    EXPECT_EQ(info.tree_count, trees);
    EXPECT_EQ(info.tilted_weak_count, tilted_weaks);
    // The pool's rectangles, as the file writes them.
    for (std::size_t f = 0; f < x.features.size(); f += 97) {
      // The pool is sampled at features 0, 97, 194 and so on, which keeps the run short for large
      // cascades. The buffer has room for eight rectangles, and n receives the number the feature
      // really has.
      std::vector<QuorvaneRect> rects(8);
      std::size_t n = 0;
      ASSERT_EQ(quorvane_classifier_feature_rects(c.h, f, rects.data(), rects.size(), &n), 0);
      ASSERT_EQ(n, x.features[f].rects.size());
      for (std::size_t r = 0; r < n; ++r) {
        const auto& xr = x.features[f].rects[r];
        EXPECT_EQ(rects[r].x, std::stoul(xr[0]));
        EXPECT_EQ(rects[r].y, std::stoul(xr[1]));
        EXPECT_EQ(rects[r].width, std::stoul(xr[2]));
        EXPECT_EQ(rects[r].height, std::stoul(xr[3]));
        // The file writes weights as decimals such as "-1.", while the library returns integers,
        // so the word is parsed as a double and then narrowed.
        EXPECT_EQ(rects[r].weight, static_cast<std::int32_t>(std::strtod(xr[4].c_str(), nullptr)));
      }
    }
    // OpenCV's own Haar cascades are all ones its detector reads.
    EXPECT_EQ(info.detector_readable, 1);
    // With no buffer and capacity 0 the call only reports a length, and 0 means there is no
    // problem to describe.
    EXPECT_EQ(quorvane_classifier_detector_problem(c.h, nullptr, 0), 0u);
  }
  // Without this floor the test could pass even if nearly all files went down the refusal path.
  EXPECT_GE(loaded, 10u);
}

// A hand-made cascade: a 10 x 8 window; stage 0 one weak classifier with a two-rectangle
// feature, stage 1 a three-rectangle one and a tilted one.
constexpr const char* kTwoStages = R"(<?xml version="1.0"?>
<opencv_storage><cascade>
  <stageType>BOOST</stageType><featureType>HAAR</featureType>
  <height>8</height><width>10</width>
  <stageParams><maxWeakCount>2</maxWeakCount></stageParams>
  <featureParams><maxCatCount>0</maxCatCount></featureParams>
  <stageNum>2</stageNum>
  <stages>
    <_><maxWeakCount>1</maxWeakCount><stageThreshold>-0.25</stageThreshold>
      <weakClassifiers>
        <_><internalNodes>0 -1 0 0.125</internalNodes><leafValues>-0.5 0.75</leafValues></_>
      </weakClassifiers></_>
    <_><maxWeakCount>2</maxWeakCount><stageThreshold>-1.5</stageThreshold>
      <weakClassifiers>
        <_><internalNodes>0 -1 1 -2.5</internalNodes><leafValues>0.25 -1</leafValues></_>
        <_><internalNodes>0 -1 2 3</internalNodes><leafValues>1 2</leafValues></_>
      </weakClassifiers></_>
  </stages>
  <features>
    <_><rects><_>1 1 4 2 -1.</_><_>1 2 4 1 2.</_></rects><tilted>0</tilted></_>
    <_><rects><_>5 4 3 3 -1.</_><_>6 4 1 3 3.</_></rects><tilted>0</tilted></_>
    <_><rects><_>4 0 3 2 -1.</_><_>4 1 1 1 2.</_></rects><tilted>1</tilted></_>
  </features>
</cascade></opencv_storage>
)";

// Writes the hand-made cascade to a temporary folder and loads it afresh for each test, so no test
// sees a handle that another has used.
class TwoStageCascade : public ::testing::Test {
 protected:
  void SetUp() override {
    // Silences only the load: the guard ends with SetUp, so the test bodies run with the quiet
    // flag off.
    const Quiet quiet;
    path_ = dir_.write("two_stages.xml", kTwoStages).string();
    c_ = classifier_new(path_.c_str());
    ASSERT_NE(c_, nullptr) << last_error();
  }
  // GoogleTest runs TearDown even after a fatal failure in SetUp, which is why c_ starts out as
  // null and not uninitialised.
  void TearDown() override { quorvane_classifier_free(c_); }

  // The picture the library draws, as packed RGB.
  Bytes draw(const QuorvanePictureOptions& o, bool weight_map, std::uint32_t& w,
             std::uint32_t& h) const {
    // The size has to be asked for first, with the same options, because the drawing call refuses
    // an output image of any other size. The caller gets the size back through w and h.
    const int sized = weight_map ? quorvane_classifier_weight_map_size(c_, &o, &w, &h)
                                 : quorvane_classifier_atlas_size(c_, &o, &w, &h);
    EXPECT_EQ(sized, 0) << last_error();
    // Starting the product with a size_t makes the whole multiplication run in that type; in 32
    // bits a large picture could wrap round.
    Bytes px(std::size_t{3} * w * h);
    const QuorvaneImage out{sizeof(QuorvaneImage), w, h, QUORVANE_FORMAT_RGB, 0, 0, 0,
                            px.data(), px.size()};
    EXPECT_EQ(weight_map ? quorvane_classifier_weight_map(c_, &o, &out)
                         : quorvane_classifier_atlas(c_, &o, &out),
              0)
        << last_error();
    return px;
  }

  quorvane::testing::TempDir dir_;
  std::string path_;
  HaarClassifier* c_ = nullptr;
};

// Folds each byte in by xor and then multiplies, wrapping modulo 2^64, so the order of the bytes
// matters as well as their values. The pinned checksums depend on both constants: changing either
// one means pinning all of them again.
std::uint64_t fnv1a(const Bytes& b) {
  std::uint64_t h = 1469598103934665603ull;
  for (const std::uint8_t v : b) h = (h ^ v) * 1099511628211ull;
  return h;
}

// The net weight of each window pixel for the hand-made features, worked out independently:
// upright rectangles by their bounds, the tilted one by the detector's rotated sums of frames
// with one lit pixel.
std::vector<int> net_weights(int feature) {
  constexpr int kW = 10, kH = 8;
  struct R {
    unsigned x, y, w, h;
    int weight;
  };
  // The same rectangles as in kTwoStages, in feature order. The two lists have to be changed
  // together.
  const std::vector<R> rects[] = {{{1, 1, 4, 2, -1}, {1, 2, 4, 1, 2}},
                                  {{5, 4, 3, 3, -1}, {6, 4, 1, 3, 3}},
                                  {{4, 0, 3, 2, -1}, {4, 1, 1, 1, 2}}};
  std::vector<int> net(kW * kH, 0);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      // With a single lit pixel of value 1, a rectangle's sum is 1 exactly when the rectangle
      // covers that pixel. Trying each pixel in turn thus maps out the tilted shape without
      // working out its geometry here.
      quorvane::common::GreyImage frame(kW, kH);
      frame.set(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 1);
      const auto ii = quorvane::tindrel::detector::integrals(frame, true);
      for (const R& r : rects[feature]) {
        const bool in =
            feature == 2 ? quorvane::tindrel::detector::tilted_sum(ii.tilted, r.x, r.y, r.w, r.h) == 1
                         : (x >= static_cast<int>(r.x) && x < static_cast<int>(r.x + r.w) &&
                            y >= static_cast<int>(r.y) && y < static_cast<int>(r.y + r.h));
        // Overlapping rectangles add up. In feature 0, pixel (1,1) lies only in the first
        // rectangle and gets -1, while (1,2) lies in both and gets -1 + 2 = 1. The result is
        // stored row by row, ten values to a row.
        if (in) net[y * kW + x] += r.weight;
      }
    }
  return net;
}

TEST_F(TwoStageCascade, AtlasCellsHoldExactlyTheFilesRectangles) {
  QuorvanePictureOptions o;
  quorvane_picture_options_init(&o);
  o.labels = 0;
  // Each window pixel becomes a 6 x 6 square, so the 10 x 8 window is drawn 60 x 48. Three columns
  // are enough to keep all cells of both cases in one row, which the size checks rely on.
  o.cell = 6;
  o.columns = 3;
  const std::uint8_t grey = 112;  // the plain window
  const struct {
    bool per_weak;
    // Per weak classifier there are three cells with one feature each. Per stage there are two,
    // and the second holds both features of stage 1. The expected widths are 216 and 146.
    std::vector<std::vector<int>> features;  // per cell, the features drawn in it
  } cases[] = {{true, {{0}, {1}, {2}}}, {false, {{0}, {1, 2}}}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.per_weak ? "per weak classifier" : "per stage");
    o.per_weak = k.per_weak;
    std::uint32_t w = 0, h = 0;
    const Bytes px = draw(o, false, w, h);
    // Cells 60 x 48 pixels, 10 apart, 8 from the edges.
    EXPECT_EQ(w, 2u * 8 + k.features.size() * 60 + (k.features.size() - 1) * 10);
    EXPECT_EQ(h, 2u * 8 + 48);
    for (std::size_t cell = 0; cell < k.features.size(); ++cell) {
      std::vector<std::vector<int>> nets;
      for (const int f : k.features[cell]) nets.push_back(net_weights(f));
      for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 10; ++u) {
          // Takes the sample inside the square, 3 pixels in from its corner, away from the edges.
          // Cells start 70 apart, 60 of picture and 10 of gap: column 2 of cell 1 gives x = 8 + 70
          // + 12 + 3 = 93.
          const std::size_t x = 8 + cell * 70 + u * 6 + 3, y = 8 + v * 6 + 3;
          const std::uint8_t* p = &px[3 * (y * w + x)];
          const bool plain = p[0] == grey && p[1] == grey && p[2] == grey;
          bool covered = false;
          // Coverage is decided feature by feature, so opposite weights from two features in the
          // same cell do not cancel to plain grey.
          for (const auto& net : nets) covered = covered || net[v * 10 + u] != 0;
          EXPECT_EQ(!plain, covered) << "cell " << cell << " pixel " << u << "," << v;
          // The sign of the colour, more red than blue for a positive net weight, is checked only
          // where one feature fills the cell. Where two features share a cell there is no single
          // net weight to compare with.
          if (nets.size() == 1 && covered) {
            const bool positive = nets[0][v * 10 + u] > 0;
            EXPECT_EQ(p[0] > p[2], positive) << "cell " << cell << " pixel " << u << "," << v;
          }
        }
    }
  }
}

// Compares whole pictures, labels and layout included, with stored checksums, and so catches
// changes that the sampling test above does not look at. On failure it prints the new checksum in
// hexadecimal and the picture's size.
TEST_F(TwoStageCascade, PicturesArePinned) {
  QuorvanePictureOptions o;
  quorvane_picture_options_init(&o);
  const struct {
    const char* name;
    bool weight_map;
    bool per;
    std::uint64_t checksum;
  } cases[] = {
      {"atlas", false, false, 0x64195345ae081141},
      {"atlas per weak classifier", false, true, 0x3a7848ffb3e3e179},
      {"weight map", true, false, 0x4bc5214ba69bc5d2},
      {"weight map per stage", true, true, 0xea76f2d2b6300aae},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Both flags are set on each turn because the options are reused: per_weak applies to the
    // atlas and per_stage to the weight map, and a value left from the previous case would change
    // the picture.
    o.per_weak = !k.weight_map && k.per;
    o.per_stage = k.weight_map && k.per;
    std::uint32_t w = 0, h = 0;
    const Bytes px = draw(o, k.weight_map, w, h);
    EXPECT_EQ(fnv1a(px), k.checksum) << std::hex << fnv1a(px) << " " << std::dec << w << "x" << h;
  }
}

// Checks the numbers behind the weight map. Each feature gives a pixel the absolute value of its
// net weight, times the distance between the classifier's two leaves.
TEST_F(TwoStageCascade, WeightValuesSumNetWeightTimesLeafSpread) {
  QuorvanePictureOptions o;
  quorvane_picture_options_init(&o);
  o.per_stage = 1;
  std::size_t n = 0;
  // A null list with capacity 0 is the way to ask for the length alone; the second call then fills
  // a buffer of that size.
  ASSERT_EQ(quorvane_classifier_weight_values(c_, &o, nullptr, 0, &n), 0);
  // One map of 10 x 8 = 80 values for each of the two stages, stage 0 first.
  ASSERT_EQ(n, 2u * 80);
  std::vector<double> v(n);
  ASSERT_EQ(quorvane_classifier_weight_values(c_, &o, v.data(), v.size(), &n), 0);
  const auto n0 = net_weights(0), n1 = net_weights(1), n2 = net_weights(2);
  for (std::size_t p = 0; p < 80; ++p) {
    // The leaves of stage 0 are -0.5 and 0.75, a spread of 1.25. Pixel (1,2) has net weight 1 and
    // so the value 1.25. The products are exact in binary, which allows an exact comparison.
    EXPECT_EQ(v[p], std::abs(n0[p]) * 1.25) << p;
    // Stage 1 has spreads of 0.25 - (-1) = 1.25 and 2 - 1 = 1. The absolute value is taken per
    // feature before adding, so a negative and a positive weight reinforce each other.
    EXPECT_EQ(v[80 + p], std::abs(n1[p]) * 1.25 + std::abs(n2[p]) * 1.0) << p;
  }
  o.per_stage = 0;
  // Leaves the end of the range at its default and moves only the start, so the single summed map
  // has to equal the stage 1 half of the earlier result.
  o.stage_first = 1;
  std::vector<double> one(80);
  ASSERT_EQ(quorvane_classifier_weight_values(c_, &o, one.data(), one.size(), &n), 0);
  EXPECT_EQ(n, 80u);
  EXPECT_EQ(one, std::vector<double>(v.begin() + 80, v.end()));
}

// Compares the accessors with values read off kTwoStages by hand. The minimum and maximum fields
// are taken over the whole cascade: the leaves, for example, run from -1 in one classifier of
// stage 1 to 2 in the other.
TEST_F(TwoStageCascade, AccessorsReadTheFile) {
  QuorvaneCascadeInfo info{};
  info.struct_size = sizeof info;
  ASSERT_EQ(quorvane_classifier_info(c_, &info), 0);
  EXPECT_EQ(info.window_width, 10u);
  EXPECT_EQ(info.window_height, 8u);
  EXPECT_EQ(info.stage_count, 2u);
  EXPECT_EQ(info.weak_count, 3u);
  EXPECT_EQ(info.rect_count, 6u);
  EXPECT_EQ(info.tilted_feature_count, 1u);
  EXPECT_EQ(info.leaf_min, -1.0);
  EXPECT_EQ(info.leaf_max, 2.0);
  EXPECT_EQ(info.node_threshold_min, -2.5);
  EXPECT_EQ(info.node_threshold_max, 3.0);
  EXPECT_EQ(info.stage_threshold_min, -1.5);
  EXPECT_EQ(info.stage_threshold_max, -0.25);
  EXPECT_EQ(info.weight_min, -1);
  EXPECT_EQ(info.weight_max, 3);
  EXPECT_EQ(info.detector_readable, 1);

  QuorvaneNode node{};
  std::size_t n = 0;
  // Stage 1, classifier 1 is written "0 -1 2 3" in the file, and its four words come back
  // unchanged as left, right, feature and threshold.
  ASSERT_EQ(quorvane_classifier_nodes(c_, 1, 1, &node, 1, &n), 0);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(node.left, 0);
  EXPECT_EQ(node.right, -1);
  EXPECT_EQ(node.feature, 2u);
  EXPECT_EQ(node.threshold, 3.0);
  // One place more than needed, to show that the count is the number of leaves and not the
  // capacity.
  double leaves[3] = {};
  ASSERT_EQ(quorvane_classifier_leaves(c_, 1, 0, leaves, 3, &n), 0);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(leaves[0], 0.25);
  EXPECT_EQ(leaves[1], -1.0);
  // Deliberately too short for the two rectangles: the call still succeeds, fills the one place
  // and reports the full length.
  QuorvaneRect rects[1];
  ASSERT_EQ(quorvane_classifier_weak_rects(c_, 1, 0, rects, 1, &n), 0);
  EXPECT_EQ(n, 2u) << "the full length, though only one fitted";
  EXPECT_EQ(rects[0].x, 5u);
  EXPECT_EQ(rects[0].weight, -1);
  QuorvaneFeature f{};
  f.struct_size = sizeof f;
  ASSERT_EQ(quorvane_classifier_feature(c_, 2, &f), 0);
  EXPECT_EQ(f.rect_count, 2u);
  EXPECT_EQ(f.tilted, 1);
}

// Each case has a call that must return -1 and a piece of the message it must leave. The bad
// options are copies of valid ones with only the range, the size or the palette spoiled, so that
// each failure has one cause.
TEST_F(TwoStageCascade, BadIndicesAndArgumentsFailCleanly) {
  QuorvaneStage st{};
  st.struct_size = sizeof st;
  QuorvaneWeak wk{};
  wk.struct_size = sizeof wk;
  QuorvaneFeature ft{};
  ft.struct_size = sizeof ft;
  QuorvaneStage small{};
  small.struct_size = 8;
  std::size_t n = 0;
  double leaf = 0;
  QuorvanePictureOptions o;
  quorvane_picture_options_init(&o);
  QuorvanePictureOptions backwards = o;
  backwards.stage_first = 1;
  backwards.stage_last = 0;
  QuorvanePictureOptions past = o;
  // stage_last is inclusive and counts from 0, so 2 is the first value past a cascade of two
  // stages.
  past.stage_last = 2;
  QuorvanePictureOptions unsized = o;
  unsized.struct_size = 4;
  QuorvanePictureOptions bad_palette = o;
  bad_palette.palette = 9;
  std::uint32_t w = 0, h = 0;
  Bytes px(3 * 4 * 4);
  // A well-formed image with a buffer that fits it, but 4 x 4 is not the size of the picture. The
  // palette case uses it too and still expects the palette message, so the palette has to be
  // checked before the size.
  const QuorvaneImage wrong_size{sizeof(QuorvaneImage), 4, 4, QUORVANE_FORMAT_RGB, 0, 0, 0,
                                 px.data(), px.size()};
  // The calls run while this table is being initialised. By the time the loop starts only their
  // return codes are left, since each failure has replaced the previous message.
  const struct {
    const char* name;
    int rc;
    const char* message;
  } cases[] = {
      {"stage", quorvane_classifier_stage(c_, 2, &st), "stage 2 is past the cascade's 2 stages"},
      {"weak", quorvane_classifier_weak(c_, 0, 1, &wk), "weak classifier 1 is past stage 0's 1"},
      {"weak of a missing stage", quorvane_classifier_weak(c_, 5, 0, &wk), "stage 5 is past"},
      {"feature", quorvane_classifier_feature(c_, 3, &ft), "feature 3 is past the cascade's 3"},
      {"NULL classifier", quorvane_classifier_stage(nullptr, 0, &st), "the classifier is NULL"},
      {"NULL output", quorvane_classifier_stage(c_, 0, nullptr), "QuorvaneStage is NULL"},
      {"small struct", quorvane_classifier_stage(c_, 0, &small), "QuorvaneStage.struct_size is 8"},
      {"NULL count", quorvane_classifier_leaves(c_, 0, 0, &leaf, 1, nullptr), "count is NULL"},
      {"NULL list", quorvane_classifier_leaves(c_, 0, 0, nullptr, 2, &n), "NULL with a capacity"},
      {"stages backwards", quorvane_classifier_atlas_size(c_, &backwards, &w, &h),
       "the first stage 1 is after the last, 0"},
      {"stage past the end", quorvane_classifier_atlas_size(c_, &past, &w, &h),
       "stage 2 is past the cascade's 2 stages"},
      {"unsized options", quorvane_classifier_weight_map_size(c_, &unsized, &w, &h),
       "QuorvanePictureOptions.struct_size is 4"},
      {"unknown palette", quorvane_classifier_weight_map(c_, &bad_palette, &wrong_size),
       "unknown palette 9"},
      {"output of another size", quorvane_classifier_atlas(c_, &o, &wrong_size),
       "is not the input's size"},
      {"NULL output image", quorvane_classifier_atlas(c_, &o, nullptr), "the output image is NULL"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.rc, -1);
  }
  // The messages, each call again so that its own last error is read.
  const auto message_of = [&](std::size_t i) -> std::string {
    // The numbers are positions in the cases table. A case added, removed or moved there needs the
    // same change here, or a message is compared with the wrong call.
    switch (i) {
      case 0: quorvane_classifier_stage(c_, 2, &st); break;
      case 1: quorvane_classifier_weak(c_, 0, 1, &wk); break;
      case 2: quorvane_classifier_weak(c_, 5, 0, &wk); break;
      case 3: quorvane_classifier_feature(c_, 3, &ft); break;
      case 4: quorvane_classifier_stage(nullptr, 0, &st); break;
      case 5: quorvane_classifier_stage(c_, 0, nullptr); break;
      case 6: quorvane_classifier_stage(c_, 0, &small); break;
      case 7: quorvane_classifier_leaves(c_, 0, 0, &leaf, 1, nullptr); break;
      case 8: quorvane_classifier_leaves(c_, 0, 0, nullptr, 2, &n); break;
      case 9: quorvane_classifier_atlas_size(c_, &backwards, &w, &h); break;
      case 10: quorvane_classifier_atlas_size(c_, &past, &w, &h); break;
      case 11: quorvane_classifier_weight_map_size(c_, &unsized, &w, &h); break;
      case 12: quorvane_classifier_weight_map(c_, &bad_palette, &wrong_size); break;
      case 13: quorvane_classifier_atlas(c_, &o, &wrong_size); break;
      case 14: quorvane_classifier_atlas(c_, &o, nullptr); break;
    }
    return last_error();
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The expected text is only a part of the message, so the wording around it may change. The
    // second message_of call repeats the failing call, and runs only when the check fails, to
    // print the whole message.
    EXPECT_NE(message_of(i).find(cases[i].message), std::string::npos) << message_of(i);
  }
  // A success clears the error.
  EXPECT_EQ(quorvane_classifier_stage(c_, 1, &st), 0);
  // Null, not an empty string, is how the library reports that the last call succeeded.
  EXPECT_EQ(quorvane_last_error(), nullptr);
  EXPECT_EQ(st.weak_count, 2u);
}

TEST(ColourValues, ScalesAndPalettes) {
  // The largest magnitude is 10, so a zero-centred scale puts value v at entry 128 + 127 * v / 10:
  // 1 for -10, 128 for 0 and 255 for 10.
  const std::int32_t values[] = {-10, 0, 5, 10};
  Bytes px(3 * 4);
  const QuorvaneImage out{sizeof(QuorvaneImage), 4, 1, QUORVANE_FORMAT_RGB, 0, 0, 0, px.data(),
                          px.size()};
  ASSERT_EQ(quorvane_colour_values(values, 4, 1, QUORVANE_SCALE_ZERO_CENTRE, 0, 0,
                                   QUORVANE_PALETTE_DIVERGING, &out),
            0);
  // -10: entry 1 (zero-centred values run from 128 - 127 to 128 + 127), next to the blue end.
  EXPECT_EQ(Bytes(px.begin(), px.begin() + 3), (Bytes{35, 103, 173}));
  EXPECT_EQ(Bytes(px.begin() + 3, px.begin() + 6), (Bytes{238, 238, 238}));  // 0: the middle
  EXPECT_EQ(Bytes(px.begin() + 9, px.end()), (Bytes{178, 24, 43}));  // 10: the red end
  // BGRA output of the same.
  Bytes bgra(4 * 4);
  const QuorvaneImage out4{sizeof(QuorvaneImage), 4, 1, QUORVANE_FORMAT_BGRA, 0, 0, 0,
                           bgra.data(), bgra.size()};
  ASSERT_EQ(quorvane_colour_values(values, 4, 1, QUORVANE_SCALE_ZERO_CENTRE, 0, 0,
                                   QUORVANE_PALETTE_DIVERGING, &out4),
            0);
  // The same colour as the first RGB pixel, 35, 103, 173, with its channels in reverse order and
  // an opaque alpha byte added.
  EXPECT_EQ(Bytes(bgra.begin(), bgra.begin() + 4), (Bytes{173, 103, 35, 255}));
  // A fixed scale from 5 to 5 has no width to spread the values over, so it is refused.
  EXPECT_EQ(quorvane_colour_values(values, 4, 1, QUORVANE_SCALE_FIXED, 5, 5,
                                   QUORVANE_PALETTE_PLASMA, &out),
            -1);
  // The last two calls pass a scale number and then a palette number that the library does not
  // know, with the other arguments as valid ones, and each must be refused.
  EXPECT_EQ(quorvane_colour_values(values, 4, 1, 7, 0, 1, QUORVANE_PALETTE_PLASMA, &out), -1);
  EXPECT_EQ(quorvane_colour_values(values, 4, 1, QUORVANE_SCALE_FRAME, 0, 1, 5, &out), -1);
}

}  // namespace
