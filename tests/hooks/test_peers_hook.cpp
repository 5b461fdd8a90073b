#include "hooks/test_peers_hook.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "background_thread/background_thread_testing.hpp"
#include "core/fd.hpp"
#include "core/log.hpp"

namespace pellion::test_hooks {
namespace {

constexpr auto kLogTarget = "pellion::test_hooks";

const char* variable(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// A FIFO of raw input events. An event of type EV_SYN, code SYN_DROPPED stands for the
// kernel's dropped-events status.
class FifoEvents final : public tasks::EventSource {
  public:
    explicit FifoEvents(UniqueFd fd) : fd_(std::move(fd)) {
        LOG_INFO(kLogTarget, "Test hook: scanner opened");
    }
    ~FifoEvents() override { LOG_INFO(kLogTarget, "Test hook: scanner released"); }

    tasks::ReadResult next_event() override {
        input_event event{};
        const ssize_t n = ::read(fd_.get(), &event, sizeof event);
        if (n == static_cast<ssize_t>(sizeof event)) {
            if (event.type == EV_SYN && event.code == SYN_DROPPED)
                return {tasks::ReadStatus::Sync, event};
            return {tasks::ReadStatus::Event, event};
        }
        // No writer, or nothing written yet.
        if (n == 0 || (n < 0 && errno == EAGAIN)) return {tasks::ReadStatus::WouldBlock};
        return {tasks::ReadStatus::Error, {}, n < 0 ? errno : EIO};
    }

  private:
    UniqueFd fd_;
};

}  // namespace

void apply_test_peers(BackgroundConfig& config) {
    if (const char* url = variable("PELLION_TEST_COMPANION_URL")) config.companion.base_url = url;
    if (const char* url = variable("PELLION_TEST_PRINTER_URL")) config.printer_uri = std::string(url) + "QL-800";
    const char* dir = variable("PELLION_TEST_SCANNER_DIR");
    if (!dir) return;
    auto overrides = std::make_shared<BackgroundOverrides>(
        config.overrides ? *config.overrides : BackgroundOverrides{});
    overrides->scanner.device_dir = dir;
    overrides->scanner.open_device =
        [](const std::filesystem::path& path) -> Result<std::unique_ptr<tasks::EventSource>> {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return fail("Opening test scanner", Error::from_errno(errno));
        return std::make_unique<FifoEvents>(UniqueFd(fd));
    };
    config.overrides = std::move(overrides);
}

void select_test_product(BackgroundThreadHandle& handle) {
    const char* prefix = variable("PELLION_TEST_PRODUCT");
    if (!prefix) return;
    if (auto product = models::ProductId::from_str(std::string(prefix) + "0000000000"))
        handle.set_product_selection(*product);
}

}  // namespace pellion::test_hooks
