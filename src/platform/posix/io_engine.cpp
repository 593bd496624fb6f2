/*
 * The first call builds the engine; threads calling meanwhile wait for it.
 */
#include "platform/posix/io_engine.h"

namespace simwire::platform::posix {

IoEngine& IoEngine::get() {
    static IoEngine* engine = new IoEngine;
    return *engine;
}

} // namespace simwire::platform::posix
