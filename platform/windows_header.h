// windows.h as this program's Windows code includes it: without the seldom used parts that only
// slow the build, and without the min and max macros, which would rewrite std::min and std::max.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
