/* SIMWIRE_API marks what the simwire library exports; everything else in it
 * stays hidden, so the only names a program can link against are the public
 * ones.
 *
 * A program that links the static library defines SIMWIRE_STATIC (the CMake
 * package and simwire.pc do it for a static install). The library's own build
 * defines SIMWIRE_BUILDING. */
#ifndef SIMWIRE_EXPORT_H
#define SIMWIRE_EXPORT_H

#if defined(SIMWIRE_STATIC)
#define SIMWIRE_API
#elif defined(_WIN32) || defined(__CYGWIN__)
#if defined(SIMWIRE_BUILDING)
#define SIMWIRE_API __declspec(dllexport)
#else
#define SIMWIRE_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define SIMWIRE_API __attribute__((visibility("default")))
#else
#define SIMWIRE_API
#endif

#endif /* SIMWIRE_EXPORT_H */
