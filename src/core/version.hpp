#pragma once

// The program's version, from the project() line of the top CMakeLists.txt, the one place it is
// written.

namespace pellion::core {

const char* version();

}  // namespace pellion::core
