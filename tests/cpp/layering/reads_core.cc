// A reader's file that includes only the core: compiles against a reader's include root.
#include "core/graph.h"
