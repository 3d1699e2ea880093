// The cascade reader: XML text from memory (parse_cascade) or from a file (from_xml) into a
// HaarClassifier, with the numbers checked as they are read.
//
// Which failure takes which channel, for every check here and every check added later:
// - Returned as a CascadeLoadError: the text the XML reader rejects (a NUL included), and a
//   field the model keeps as one number (height, width, the counts, a rectangle's five values,
//   stageThreshold) whose text does not parse as that number. These are the file's own words
//   being wrong, which a caller reports and moves on from; use integer_field / float_field
//   and QV_TRY.
// - Stopped with an internal error (QV_CHECK_MSG): everything else, whether the file is at
//   fault (an element or its text missing, a count of values or an index out of range, a
//   number inside the internalNodes or leafValues lists, a file that cannot be read) or the
//   reader's own invariant broke. The message names what was expected and what was found.
// A non-Haar cascade's failure keeps its channel and only says what the file is.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "common/check.h"
#include "common/console.h"
#include "common/file_text.h"
#include "common/utf8.h"
#include "tindrel/cascade.h"
#include "tindrel/number_text.h"

namespace quorvane::tindrel {
namespace {

using pugi::xml_node;
using pugi::xml_node_type;

// Every weak classifier holds its own copy of its feature's rectangles, so a small file whose
// many weak classifiers name one large feature would otherwise take memory quadratic in its
// size. Real cascades copy a few thousand rectangles in all.
constexpr std::size_t kMaxRectCopies = std::size_t{1} << 22;

std::string_view local_name(const xml_node& n) {
  std::string_view name = n.name();
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool is_text(const xml_node& n) {
  return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
}

// First child element whose local name is exactly `name`; other node kinds are passed over.
xml_node child_named(const xml_node& parent, std::string_view name) {
  for (xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c) == name) return c;
  return {};
}

xml_node require_child(const xml_node& parent, std::string_view name) {
  xml_node c = child_named(parent, name);
  QV_CHECK_MSG(c, "element <" << local_name(parent) << "> has no child <" << name << ">");
  return c;
}

// The reader splits text around CDATA sections into several nodes; the cascade format treats
// adjacent text as one node, so runs are merged here and in count_child_nodes.
std::optional<std::string> element_text(const xml_node& el) {
  xml_node c = el.first_child();
  if (!c || !is_text(c)) return std::nullopt;
  std::string text;
  for (; c && is_text(c); c = c.next_sibling()) text += c.value();
  return text;
}

std::string require_text(const xml_node& el) {
  auto text = element_text(el);
  QV_CHECK_MSG(text.has_value(), "element <" << local_name(el) << "> has no text");
  return std::move(*text);
}

std::size_t count_child_nodes(const xml_node& el) {
  std::size_t n = 0;
  bool prev_text = false;
  for (xml_node c = el.first_child(); c; c = c.next_sibling()) {
    const bool t = is_text(c);
    if (!(t && prev_text)) ++n;
    prev_text = t;
  }
  return n;
}

// Integer and float fields that report a bad number as a CascadeLoadError.
std::expected<std::uint64_t, CascadeLoadError> integer_field(std::string_view text,
                                                             std::uint64_t max) {
  auto v = parse_unsigned(text, max);
  if (!v) return std::unexpected(CascadeLoadError::integer(v.error(), text));
  return *v;
}

std::expected<double, CascadeLoadError> float_field(std::string_view text) {
  auto v = parse_f64(text);
  if (!v) return std::unexpected(CascadeLoadError::floating(v.error(), text));
  return *v;
}

std::expected<std::uint8_t, CascadeLoadError> u8_child(const xml_node& parent,
                                                       std::string_view name) {
  const std::string text = require_text(require_child(parent, name));
  auto v = integer_field(text, 255);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint8_t>(*v);
}

#define QV_TRY(var, expr)                          \
  auto var##_result = (expr);                      \
  if (!var##_result) return std::unexpected(std::move(var##_result.error())); \
  auto var = std::move(*var##_result)

std::expected<HaarClassifierFeature, CascadeLoadError> read_feature(const xml_node& item) {
  const xml_node rects = require_child(item, "rects");
  HaarClassifierFeature feature;
  for (xml_node r = rects.first_child(); r; r = r.next_sibling()) {
    if (r.type() != pugi::node_element) continue;
    const std::string text = require_text(r);
    const auto pieces = common::split_white_space(text);
    QV_CHECK_MSG(pieces.size() == 5, "found " << pieces.size()
                                               << " values in a rectangle, expected 5. "
                                                  "Expected values for features: x, y, width, "
                                                  "height, weight");
    QV_TRY(weight, float_field(pieces[4]));
    QV_TRY(x, integer_field(pieces[0], 255));
    QV_TRY(y, integer_field(pieces[1], 255));
    QV_TRY(w, integer_field(pieces[2], 255));
    QV_TRY(h, integer_field(pieces[3], 255));
    feature.rects.push_back({static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                             static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(h),
                             weight_from_f64(weight)});
  }
  // Only the detector scan reads the flag, so a text it cannot read fails that scan alone.
  if (const xml_node t = child_named(item, "tilted")) {
    const auto text = element_text(t);
    const auto pieces = text ? common::split_white_space(*text) : std::vector<std::string_view>{};
    if (pieces.size() == 1 && (pieces[0] == "0" || pieces[0] == "1"))
      feature.tilted_in_file = pieces[0] == "1";
    else
      feature.tilted_unreadable = true;
  }
  return feature;
}

// The whole node list for the detector scan. Never fails the load: a list the default scan
// accepts must still load, so a problem is kept as a message for the detector scan to report.
void read_tree_nodes(const std::vector<std::string_view>& pieces, std::size_t feature_count,
                     HaarClassifierStageClassifier& weak) {
  auto fail = [&](std::string why) {
    weak.nodes.clear();
    weak.nodes_error = "<internalNodes> \"" + std::string(pieces.empty() ? "" : pieces[0]) +
                       " ...\" cannot be read as tree nodes: " + std::move(why);
  };
  if (pieces.size() % 4 != 0) return fail(std::to_string(pieces.size()) + " values are not groups of 4");
  auto child = [](std::string_view text) -> std::optional<std::int32_t> {
    const auto v = parse_f64(text);
    if (!v || !(*v >= -2147483648.0 && *v <= 2147483647.0) || *v != std::trunc(*v))
      return std::nullopt;
    return static_cast<std::int32_t>(*v);
  };
  weak.nodes.reserve(pieces.size() / 4);
  for (std::size_t i = 0; i < pieces.size(); i += 4) {
    const auto left = child(pieces[i]);
    const auto right = child(pieces[i + 1]);
    const auto index = parse_unsigned(pieces[i + 2], UINT64_MAX);
    const auto threshold = parse_f64(pieces[i + 3]);
    const std::string at = " (value " + std::to_string(i + 1) + ")";
    if (!left || !right) return fail("a child is not a whole number" + at);
    if (!index) return fail("a feature index is not an unsigned integer" + at);
    if (*index >= feature_count)
      return fail("feature index " + std::to_string(*index) + " is past the " +
                  std::to_string(feature_count) + " features" + at);
    if (!threshold) return fail("a threshold is not a float" + at);
    weak.nodes.push_back({*left, *right, *index, *threshold});
  }
}

HaarClassifierStageClassifier read_weak_classifier(
    const xml_node& item, const std::vector<HaarClassifierFeature>& features,
    std::size_t& rect_copies) {
  HaarClassifierStageClassifier weak;
  {
    const std::string text = require_text(require_child(item, "internalNodes"));
    const auto pieces = common::split_white_space(text);
    QV_CHECK_MSG(pieces.size() >= 4,
                 "<internalNodes> holds " << pieces.size() << " values, needs at least 4");
    const auto left = parse_f32(pieces[0]);
    QV_CHECK_MSG(left.has_value(), "<internalNodes> value 1 is not a float: " << pieces[0]);
    const auto right = parse_f32(pieces[1]);
    QV_CHECK_MSG(right.has_value(), "<internalNodes> value 2 is not a float: " << pieces[1]);
    const auto index = parse_unsigned(pieces[2], UINT64_MAX);
    QV_CHECK_MSG(index.has_value(),
                 "<internalNodes> feature index is not an unsigned integer: " << pieces[2]);
    QV_CHECK_MSG(*index < features.size(), "feature index " << *index << " is past the "
                                                            << features.size() << " features");
    const auto threshold = parse_f64(pieces[3]);
    QV_CHECK_MSG(threshold.has_value(), "<internalNodes> value 4 is not a float: " << pieces[3]);
    weak.left = *left;
    weak.right = *right;
    const HaarClassifierFeature& feature = features[static_cast<std::size_t>(*index)];
    QV_CHECK_MSG(feature.rects.size() <= kMaxRectCopies - rect_copies,
                 "the weak classifiers hold more than " << kMaxRectCopies
                                                        << " rectangles in all");
    rect_copies += feature.rects.size();
    weak.feature = feature;
    weak.threshold = *threshold;
    read_tree_nodes(pieces, features.size(), weak);
  }
  const std::string text = require_text(require_child(item, "leafValues"));
  for (const auto piece : common::split_white_space(text)) {
    const auto v = parse_f64(piece);
    QV_CHECK_MSG(v.has_value(), "<leafValues> value is not a float: " << piece);
    weak.leaf_values.push_back(*v);
  }
  return weak;
}

std::expected<HaarClassifier, CascadeLoadError> parse_haar_cascade(const xml_node& cascade);

}  // namespace

std::expected<HaarClassifier, CascadeLoadError> parse_cascade(std::string_view text) {
  const std::size_t valid = common::utf8_valid_prefix(text);
  QV_CHECK_MSG(valid == text.size(), "cascade text is not valid UTF-8 (only the first "
                                         << valid << " bytes are)");
  // XML allows no NUL character, and the reader would take one for the end of the text.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    std::string description = "NUL character at offset " + std::to_string(nul);
    common::print_line("Error: " + description + ".", common::kTargetTindrel);
    return std::unexpected(CascadeLoadError::xml(std::move(description)));
  }

  pugi::xml_document doc;
  constexpr unsigned kFlags =
      pugi::parse_default | pugi::parse_comments | pugi::parse_pi | pugi::parse_ws_pcdata;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(text.data(), text.size(), kFlags, pugi::encoding_utf8);
  if (!parsed) {
    std::string description =
        std::string(parsed.description()) + " at offset " + std::to_string(parsed.offset);
    common::print_line("Error: " + description + ".", common::kTargetTindrel);
    return std::unexpected(CascadeLoadError::xml(std::move(description)));
  }

  const xml_node root = doc.document_element();
  QV_CHECK_MSG(root, "the document has no element");
  const xml_node cascade = root.find_child([](xml_node n) { return n.type() == pugi::node_element; });
  QV_CHECK_MSG(cascade, "the document element <" << local_name(root) << "> holds no element");

  // Files of kinds this reader does not take fail where they always did, with the same kind
  // of error; only the message says what the file is.
  QV_CHECK_MSG(child_named(cascade, "features") || !child_named(cascade, "size"),
               "the file is in OpenCV's old cascade layout; convert it to the current one");
  const std::optional<std::string> feature_type = [&]() -> std::optional<std::string> {
    const xml_node t = child_named(cascade, "featureType");
    return t ? element_text(t) : std::nullopt;
  }();
  if (feature_type && *feature_type != "HAAR") {
    // The name comes from the file: shown as it is only when it is a short plain word.
    const bool plain = !feature_type->empty() && feature_type->size() <= 16 &&
                       std::all_of(feature_type->begin(), feature_type->end(), [](char ch) {
                         return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                                (ch >= '0' && ch <= '9') || ch == '_';
                       });
    const std::string name = plain ? *feature_type : CascadeLoadError::quoted(*feature_type);
    const std::string why =
        "the file is an " + name + " cascade; only Haar cascades are supported";
    try {
      auto loaded = parse_haar_cascade(cascade);
      if (!loaded) return std::unexpected(loaded.error().explained(why));
      return loaded;
    } catch (const common::InternalError& e) {
      throw common::InternalError(why, e.file(), e.line());
    }
  }
  return parse_haar_cascade(cascade);
}

namespace {

// The cascade element of a file in the current layout.
std::expected<HaarClassifier, CascadeLoadError> parse_haar_cascade(const xml_node& cascade) {
  const xml_node features_el = require_child(cascade, "features");
  const xml_node stages_el = require_child(cascade, "stages");

  HaarClassifier c;
  QV_TRY(height, u8_child(cascade, "height"));
  QV_TRY(width, u8_child(cascade, "width"));
  const xml_node stage_params = require_child(cascade, "stageParams");
  auto max_weak_result = u8_child(stage_params, "maxWeakCount");
  if (!max_weak_result) {
    // Trees of stages flattened into one list give stages of hundreds of weak classifiers.
    const std::string t = require_text(require_child(stage_params, "maxWeakCount"));
    if (const auto n = parse_unsigned(t, UINT64_MAX))
      return std::unexpected(max_weak_result.error().explained(
          "the file is a tree-based cascade (maxWeakCount " + std::to_string(*n) +
          " > 255): not supported"));
    return std::unexpected(std::move(max_weak_result.error()));
  }
  const std::uint8_t max_weak = *max_weak_result;
  QV_TRY(max_cat, u8_child(require_child(cascade, "featureParams"), "maxCatCount"));
  c.height = height;
  c.width = width;
  c.stage_max_weak_count = max_weak;
  c.feature_max_cat_count = max_cat;

  c.stage_num = count_child_nodes(stages_el);
  c.stages.reserve(c.stage_num);
  c.features.reserve(count_child_nodes(features_el));

  for (xml_node f = features_el.first_child(); f; f = f.next_sibling()) {
    if (f.type() != pugi::node_element || local_name(f) != "_") continue;
    QV_TRY(feature, read_feature(f));
    c.features.push_back(std::move(feature));
  }

  std::size_t rect_copies = 0;
  for (xml_node s = stages_el.first_child(); s; s = s.next_sibling()) {
    if (s.type() != pugi::node_element || local_name(s) != "_") continue;
    HaarClassifierStage stage;
    {
      const std::string t = require_text(require_child(s, "maxWeakCount"));
      QV_TRY(v, integer_field(t, UINT64_MAX));
      stage.max_weak_count = v;
    }
    {
      const std::string t = require_text(require_child(s, "stageThreshold"));
      QV_TRY(v, float_field(t));
      stage.treshold = v;
    }
    const xml_node weak_el = require_child(s, "weakClassifiers");
    for (xml_node w = weak_el.first_child(); w; w = w.next_sibling()) {
      if (w.type() != pugi::node_element || local_name(w) != "_") continue;
      stage.weak_classifiers.push_back(read_weak_classifier(w, c.features, rect_copies));
    }
    c.stages.push_back(std::move(stage));
  }
  // The scan divides by the window's width to map window sizes onto it: a width of 0 gives an
  // infinite scale and a frame shrunk to one pixel, a height of 0 windows with no rows.
  QV_CHECK_MSG(c.width > 0 && c.height > 0, "the cascade window is "
                                                << int{c.width} << " x " << int{c.height}
                                                << " pixels; it needs at least 1 x 1");
  return c;
}

}  // namespace

std::expected<HaarClassifier, CascadeLoadError> HaarClassifier::from_xml(
    std::string_view filename) {
  return parse_cascade(common::read_regular_file(std::string(filename), "cascade"));
}

}  // namespace quorvane::tindrel
