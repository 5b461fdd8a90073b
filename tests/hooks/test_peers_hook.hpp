#pragma once

// The program built with test hooks (pellion_test_hooks) takes its peers from its environment,
// so that station tests run the real program against loopback peers and a scripted scanner:
//
//   PELLION_TEST_COMPANION_URL   the companion service ("http://127.0.0.1:PORT")
//   PELLION_TEST_PRINTER_URL     the print server's printers ("http://127.0.0.1:PORT/printers/")
//   PELLION_TEST_SCANNER_DIR     the scanner's device folder; each entry is a FIFO carrying
//                                raw `input_event` records, read as the scanner's events
//   PELLION_TEST_PRODUCT         a product serial prefix ("K03", "R07") selected at start
//
// The scanner logs "Test hook: scanner opened" and "Test hook: scanner released".

#include "background_thread/background_thread.hpp"
#include "background_thread/background_thread_handle.hpp"

namespace pellion::test_hooks {

void apply_test_peers(BackgroundConfig& config);
void select_test_product(BackgroundThreadHandle& handle);

}  // namespace pellion::test_hooks
