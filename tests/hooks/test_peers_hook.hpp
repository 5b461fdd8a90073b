#pragma once

// The program built with test hooks (pellion_test_hooks) selects a product at start, as an
// operator's click would, so that station tests can scan into the real program at once:
//
//   PELLION_TEST_PRODUCT   a product serial prefix ("K03", "R07") selected at start
//
// Its peers it takes from its settings like the station itself (PELLION_COMPANION_URL,
// PELLION_PRINTER_URI, and PELLION_SCANNER_DIR naming a folder with a FIFO of raw key events).

#include "background_thread/background_thread_handle.hpp"

namespace pellion::test_hooks {

void select_test_product(BackgroundThreadHandle& handle);

}  // namespace pellion::test_hooks
