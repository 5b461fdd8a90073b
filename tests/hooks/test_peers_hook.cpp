/*
 * Selects a product at start from a serial prefix in the environment; an unset, empty or
 * unparsable prefix leaves the selection alone.
 */
#include "hooks/test_peers_hook.hpp"

#include <cstdlib>
#include <string>

namespace pellion::test_hooks {

void select_test_product(BackgroundThreadHandle& handle) {
    const char* prefix = std::getenv("PELLION_TEST_PRODUCT");
    if (!prefix || !*prefix) return;
    // Ten zeros fill the prefix up to a whole serial: "K03" becomes "K030000000000".
    if (auto product = models::ProductId::from_str(std::string(prefix) + "0000000000"))
        handle.set_product_selection(*product);
}

}  // namespace pellion::test_hooks
