// The core library of the agent host (namespace HyaCore), as hya, hya_console
// and lherald use it.
#pragma once

#include "core/dom.hpp"
#include "core/log.hpp"
#include "core/lua.hpp"
#include "core/process.hpp"
#include "core/runnable.hpp"
#include "core/system.hpp"
#include "core/unzip.hpp"
