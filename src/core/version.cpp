#include "core/version.hpp"

namespace pellion::core {

const char* version() {
    // Given to this file alone by the build, from the project's version.
    return PELLION_VERSION;
}

}  // namespace pellion::core
