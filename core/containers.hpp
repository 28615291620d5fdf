// Hash containers of the core library's callers, from the toolkit's hash-map
// and hash-set templates.
#pragma once

#include <wx/hashmap.h>
#include <wx/hashset.h>
#include <wx/longlong.h>
#include <wx/string.h>

namespace HyaCore {

// 64-bit keys: the toolkit's integer hash takes long, which is 64 bits here.
static_assert(sizeof(long) == 8, "Int64Set keys are longs");

WX_DECLARE_STRING_HASH_MAP(wxString, MapStringToString);
WX_DECLARE_HASH_SET(long, wxIntegerHash, wxIntegerEqual, Int64Set);
WX_DECLARE_STRING_HASH_MAP(Int64Set, MapStringToInt64Set);
WX_DECLARE_HASH_SET(wxString, wxStringHash, wxStringEqual, WxStringSet);
WX_DECLARE_HASH_MAP(wxUint32, void*, wxIntegerHash, wxIntegerEqual, MapUint32ToPointer);
WX_DECLARE_STRING_HASH_MAP(void*, MapStringToPointer);

}  // namespace HyaCore
