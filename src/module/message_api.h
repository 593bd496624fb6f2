// How simwire._connection makes Messages of simwire._native's type: one
// function, which _native publishes in a capsule that _connection imports.
#pragma once

#include <cstdint>

#include <Python.h>

namespace simwire::module {

struct MessageApi {
    // As new_message in module/message.h.
    PyObject* (*new_message)(const uint8_t* lent, uint32_t lent_size);
};

// The capsule's name, which is also where it lives: simwire._native._message_api.
constexpr const char* kMessageApiCapsule = "simwire._native._message_api";
constexpr const char* kMessageApiAttribute = "_message_api";

} // namespace simwire::module
