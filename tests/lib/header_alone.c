/* The public header compiles on its own as C. */
#include "quorvane/quorvane.h"
