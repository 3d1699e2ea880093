// The heap record behind a classifier handle, shared by the exports that take one.
#pragma once

#include "tindrel/cascade.h"

struct HaarClassifier {
  quorvane::tindrel::HaarClassifier model;
};
