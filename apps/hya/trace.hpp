// Traces through the core library's tracing by module.
#pragma once

#include <wx/string.h>

#include "core/hya_core.hpp"

// Format is called only when the module's tracing is enabled, so disabled traces cost no
// formatting. The do/while(0) keeps the macro one statement, even after an unbraced if.
#define HYA_TRACE(module, ...)                                                                  \
  do {                                                                                          \
    if (HyaCore::LogTraceIsEnabled(module))                                                     \
      HyaCore::LogTrace(module, __FILE__, __LINE__, __func__, wxString::Format(__VA_ARGS__)); \
  } while (0)
