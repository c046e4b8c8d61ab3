// The resident viruses in memory: looked for once at start, before the walk.
#include "multicure/trovalen.h"

// Finds nothing for now.
void CheckMemory(Trovalen&) {}
