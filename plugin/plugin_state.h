// The process-wide state lives with the binding layer now; this header
// keeps older includes working.
#pragma once

#include "binding/plugin_state.h"
