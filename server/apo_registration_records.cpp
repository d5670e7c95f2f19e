#include "server/apo_registration_records.h"

#include "server/APOVersion.h"
#include "TessaroAPOCaptureOnly.h"

const APO_REG_PROPERTIES kCaptureMfxRegistration = {
    CLSID_TessaroAPOCaptureMFX,
    static_cast<APO_FLAG>(APO_FLAG_FRAMESPERSECOND_MUST_MATCH | APO_FLAG_BITSPERSAMPLE_MUST_MATCH),
    L"CTessaroAPOCaptureMFX",
    TESSARO_APO_COPYRIGHT_TEXT,
    TESSARO_APO_REGISTRATION_MAJOR,
    TESSARO_APO_REGISTRATION_MINOR,
    1,           // minimum input connections
    1,           // maximum input connections
    1,           // minimum output connections
    1,           // maximum output connections
    0xFFFFFFFF,  // maximum instances
    1,           // interface count
    {IID_ITessaroAPOCaptureMFX},
};

const APO_REG_PROPERTIES kCaptureEfxRegistration = {
    CLSID_TessaroAPOCaptureEFX,
    APO_FLAG_DEFAULT,
    L"CTessaroAPOCaptureEFX",
    TESSARO_APO_COPYRIGHT_TEXT,
    TESSARO_APO_REGISTRATION_MAJOR,
    TESSARO_APO_REGISTRATION_MINOR,
    1,
    1,
    1,
    1,
    0xFFFFFFFF,
    1,
    {IID_ITessaroAPOCaptureEFX},
};
