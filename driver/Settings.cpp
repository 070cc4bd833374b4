// Settings.cpp - the card settings store: start-up load and DravikSaveRegistry.
#include "DravikUnit.h"

namespace Dravik {

// The settings store joins later; until then the start-up load is an empty step.
void LoadSettings() {}

}  // namespace Dravik
