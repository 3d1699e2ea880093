// Small cascade documents for tests, built from pieces so each test changes only what it shows.
#pragma once

#include <string>

namespace quorvane::testing {

struct CascadeXml {
  std::string height = "<height>24</height>";
  std::string width = "<width>24</width>";
  std::string stage_params = "<stageParams><maxWeakCount>3</maxWeakCount></stageParams>";
  std::string feature_params = "<featureParams><maxCatCount>0</maxCatCount></featureParams>";
  std::string stages =
      "<stages><_><maxWeakCount>1</maxWeakCount><stageThreshold>-1.5</stageThreshold>"
      "<weakClassifiers><_><internalNodes>0 -1 0 0.25</internalNodes>"
      "<leafValues>-0.5 0.75</leafValues></_></weakClassifiers></_></stages>";
  std::string features =
      "<features><_><rects><_>0 0 4 2 -1.</_><_>0 1 4 1 2.</_></rects></_></features>";

  std::string str() const {
    return "<?xml version=\"1.0\"?>\n<opencv_storage>\n<cascade>" + stage_params + feature_params +
           height + width + stages + features + "</cascade>\n</opencv_storage>\n";
  }
};

// A stages element with one stage of the given weak classifiers (each "<_>…</_>").
inline std::string one_stage(const std::string& weak, const std::string& threshold = "-1.5") {
  return "<stages><_><maxWeakCount>1</maxWeakCount><stageThreshold>" + threshold +
         "</stageThreshold><weakClassifiers>" + weak + "</weakClassifiers></_></stages>";
}

inline std::string weak(const std::string& internal_nodes, const std::string& leaf_values) {
  return "<_><internalNodes>" + internal_nodes + "</internalNodes><leafValues>" + leaf_values +
         "</leafValues></_>";
}

}  // namespace quorvane::testing
