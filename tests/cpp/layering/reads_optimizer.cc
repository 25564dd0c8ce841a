// A reader's file that includes the optimizer: must not compile against a reader's include root.
#include "core/graph.h"
#include "optimizer/schedule.h"
