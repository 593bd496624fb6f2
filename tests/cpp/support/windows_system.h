// The Windows headers as the Windows test code wants them: lean, without the
// min/max macros, and Winsock 2 ahead of windows.h (which would otherwise pull
// in the old Winsock 1 declarations).
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>
#endif
