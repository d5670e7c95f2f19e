// Resource identifiers of TessaroAPO64c.dll (shared by the resource script
// and the module code).
#pragma once

// The three registrar scripts (resource type "REGISTRAR").
#define IDR_TESSAROAPODLL_CAPTURE 101
#define IDR_TESSAROAPOCAPTUREMFX 102
#define IDR_TESSAROAPOCAPTUREEFX 103

// The type library is resource TYPELIB 1, where LoadTypeLibEx looks for it.
#define IDR_TYPELIB 1
