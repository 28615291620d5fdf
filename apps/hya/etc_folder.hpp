// The machine's configuration folder as the host sees it.
#pragma once

#include <wx/string.h>

// The etc folder: HYA_ETC_DIR, or /etc.
wxString EtcFolder();
