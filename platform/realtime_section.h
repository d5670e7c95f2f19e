// Places a function in the code section reserved for the real-time path (the
// engine's process body, frame loops, crossfade control, configure, reset,
// teardown, the real-time process call and the parameter thread procedure),
// apart from the ordinary code. Use on out-of-line definitions only.
#pragma once

#if defined(_MSC_VER)
#define TESSARO_RT_SECTION __declspec(code_seg("RTCODE"))
#elif defined(__GNUC__)
#define TESSARO_RT_SECTION __attribute__((section(".rtcode")))
#else
#define TESSARO_RT_SECTION
#endif
