// The platform's sine, the one function the samples take from the system.
#pragma once

#include <cmath>

#if defined(_WIN32) && defined(__MINGW32__)
// On Windows that is the C runtime DLL's sin. MinGW's static math library
// would put its own routine in its place, built on the x87 fsin instruction,
// whose 66-bit pi loses accuracy for large angles (about 1e-11 at 2e10
// radians, enough to change a sample); so the DLL's function is called
// through its import entry.
#if defined(_WIN64)
extern "C" double (*const windows_crt_sin)(double) __asm__("__imp_sin");
#else
extern "C" double (*const windows_crt_sin)(double) __asm__("__imp__sin");
#endif
inline double platform_sine(double x) { return windows_crt_sin(x); }
#else
inline double platform_sine(double x) { return std::sin(x); }
#endif
