#include "quorvane/quorvane.h"
