// The module's version: the file version of TessaroAPO64c.dll and the major
// and minor versions of both APO registration records.
#pragma once

#define TESSARO_APO_VERSION_MAJOR 2
#define TESSARO_APO_VERSION_MINOR 0
#define TESSARO_APO_VERSION_BUILD 0
#define TESSARO_APO_VERSION_REVISION 6
#define TESSARO_APO_FILE_VERSION_TEXT "2.0.0.6"

// The registration records carry 2 and 6 (the first and last parts of the
// file version).
#define TESSARO_APO_REGISTRATION_MAJOR 2
#define TESSARO_APO_REGISTRATION_MINOR 6

#define TESSARO_APO_COPYRIGHT_TEXT L"Copyright (c) Kestrel. All rights reserved."
