// A Print-Job whose answer is lost after the whole request went out: the real print server made
// the job (or refused it), the printer never heard. The tests' proxy in front of a private cupsd
// loses the answer; the printer asks the print server which job it made and records that.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "station/health_cell.hpp"
#include "station/label_desk.hpp"
#include "station/recorder.hpp"
#include "support/polling.hpp"
#include "support/private_cupsd.hpp"
#include "support/tcp_proxy.hpp"
#include "support/temp_dir.hpp"
#include "tasks/barcode_printer/barcode_printer.hpp"

using namespace pellion;
using namespace pellion::tasks::barcode_printer;
using namespace std::chrono_literals;
using pellion::testing::eventually;
using pellion::testing::PrivateCupsd;
using pellion::testing::TcpProxy;

namespace {

// Only a Print-Job carries the label options; only a Get-Jobs asks "which-jobs".
constexpr const char* kPrintJob = "RequireMatchingLabelSize";
constexpr const char* kGetJobs = "which-jobs";

// What the printer and its job watch put on record, in order.
class CopyRecorder final : public station::StationRecorder {
  public:
    struct Entry {
        std::optional<models::CopyRecord> copy;
        std::optional<models::CopyCheckedRecord> checked;
    };
    void copy_finished(const models::CopyRecord& r) override {
        std::function<void(const models::CopyRecord&)> hook;
        {
            std::lock_guard lock(mutex_);
            entries_.push_back({.copy = r, .checked = std::nullopt});
            hook = on_copy;
        }
        if (hook) hook(r);
    }
    void copy_checked(const models::CopyCheckedRecord& r) override {
        std::lock_guard lock(mutex_);
        entries_.push_back({.copy = std::nullopt, .checked = r});
    }
    void copy_ended(const models::CopyEndRecord& r) override {
        std::lock_guard lock(mutex_);
        ends_.push_back(r);
    }
    std::vector<Entry> entries() {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::vector<models::CopyEndRecord> ends() {
        std::lock_guard lock(mutex_);
        return ends_;
    }

    // Runs on the printer's thread after a copy went on record; set before printing.
    std::function<void(const models::CopyRecord&)> on_copy;

  private:
    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::vector<models::CopyEndRecord> ends_;
};

// The printer task and its job watch on two worker threads, as the station runs them, printing
// through `proxy`.
class Station {
  public:
    explicit Station(const TcpProxy& proxy) {
        auto [tx, rx] = core::bounded_queue<models::PrintRequest>(1);
        tx_.emplace(std::move(tx));
        const std::string uri = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/printers/" +
                                PrivateCupsd::kQueue;
        // A held answer is given up after a second without progress.
        auto client = PrinterClient::from_uri(uri, {.connect = 2s, .idle = 1s});
        if (!client) throw std::runtime_error(client.error().one_line());
        desk = std::make_shared<station::LabelDesk>(*tx_, recorder);
        jobs_ = std::make_shared<JobWatch>(*client, health, desk, JobWatchConfig{.period = 100ms});
        BarcodePrinterConfig config;
        config.temp_dir = [dir = dir_.path()] { return dir; };
        config.user_name = [] { return std::optional<std::string>("tester"); };
        config.health = health;
        config.recorder = desk;
        config.jobs = jobs_;
        config.copy_check.first_wait = 200ms;
        printer_.emplace(*client, std::move(rx), pool_, std::move(config));
        asio::co_spawn(io_, printer_->wait_for_barcode(), asio::detached);
        asio::co_spawn(io_, jobs_->run(), asio::detached);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Station() {
        io_.stop();
        for (auto& t : threads_) t.join();
        pool_.join();
    }

    // Asks the label desk, as the assembly manager does; the request's key.
    models::LabelKey print(std::uint32_t copies) {
        return desk->ask({.text = "R07A000000042", .copies = copies});
    }
    // What the window would show for request `key` once every copy printed or one failed;
    // nothing when neither came within `limit`. Never "labels not printed" on the way.
    std::optional<models::LabelView> settled(models::LabelKey key, std::chrono::seconds limit,
                                             bool* said_not_printed) {
        std::optional<models::LabelView> found;
        eventually(
            [&] {
                const models::LabelView view = desk->view(key);
                if (models::label_note(view) == models::kLabelsNotPrinted) *said_not_printed = true;
                if (view.summary.printed == view.summary.copies || view.summary.failed > 0)
                    found = view;
                return found.has_value();
            },
            limit);
        return found;
    }

    station::SharedStationHealth health = std::make_shared<station::StationHealthCell>();
    std::shared_ptr<CopyRecorder> recorder = std::make_shared<CopyRecorder>();
    std::shared_ptr<station::LabelDesk> desk;

  private:
    pellion::testing::TempDir dir_;
    asio::thread_pool pool_{2};
    std::optional<core::QueueSender<models::PrintRequest>> tx_;
    std::shared_ptr<JobWatch> jobs_;
    std::optional<BarcodePrinter> printer_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
};

}  // namespace

// The print server makes the first copy's job and its answer is lost (dropped, reset, or held
// past the no-progress bound; once also the first question's answer): the copy is on record as
// maybe taken, then checked with the job cupsd made, the second copy prints as usual, both jobs
// are followed to their end under the request's key and the window hears "printed", never
// "not printed".
TEST(BarcodePrinterLostAnswer, TheJobThePrintServerMadeIsOnRecord) {
    struct Case {
        std::string name;
        std::function<void(TcpProxy&)> lose;
    };
    const std::vector<Case> cases = {
        {"answer dropped", [](TcpProxy& p) { p.drop_answer_once(kPrintJob); }},
        {"connection reset, and the first check's answer lost too",
         [](TcpProxy& p) {
             p.drop_answer_once(kPrintJob, TcpProxy::Close::reset);
             p.drop_answer_once(kGetJobs);
         }},
        {"answer held", [](TcpProxy& p) { p.hold_answer_once(kPrintJob); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateCupsd cupsd;
        TcpProxy proxy("127.0.0.1", cupsd.port());
        c.lose(proxy);
        Station station(proxy);
        const models::LabelKey key = station.print(2);

        bool said_not_printed = false;
        const auto outcome = station.settled(key, 15s, &said_not_printed);
        ASSERT_TRUE(outcome) << cupsd.error_log();
        EXPECT_EQ(outcome->summary.printed, 2u);
        EXPECT_FALSE(said_not_printed) << "never \"not printed\"";
        EXPECT_EQ(cupsd.spooled_job_ids(), (std::vector<int>{1, 2}));
        EXPECT_EQ(proxy.drops() + proxy.holds(), c.name.find("too") == std::string::npos ? 1 : 2);

        const auto entries = station.recorder->entries();
        ASSERT_EQ(entries.size(), 3u);
        ASSERT_TRUE(entries[0].copy);
        EXPECT_EQ(entries[0].copy->request, key);
        EXPECT_EQ(entries[0].copy->copy, 1u);
        EXPECT_TRUE(entries[0].copy->maybe_taken);
        EXPECT_EQ(entries[0].copy->job_id, std::nullopt);
        EXPECT_NE(entries[0].copy->error, "");
        ASSERT_TRUE(entries[1].checked);
        EXPECT_EQ(entries[1].checked->request, key);
        EXPECT_EQ(entries[1].checked->copy, 1u);
        EXPECT_EQ(entries[1].checked->job_id, models::JobId{1});
        ASSERT_TRUE(entries[2].copy);
        EXPECT_EQ(entries[2].copy->copy, 2u);
        EXPECT_EQ(entries[2].copy->job_id, models::JobId{2});
        EXPECT_FALSE(entries[2].copy->maybe_taken);

        ASSERT_TRUE(eventually([&] { return station.recorder->ends().size() == 2; }, 10s));
        for (const models::CopyEndRecord& end : station.recorder->ends()) {
            EXPECT_EQ(end.request, key);
            EXPECT_EQ(end.copy, static_cast<std::uint32_t>(end.job_id.value));  // job 1 is copy 1
            EXPECT_EQ(end.end, models::JobEnd::Completed);
        }
    }
}

// A copy the print server refuses is failed at once, without a question; one it refused whose
// answer was lost is failed once Get-Jobs shows no job for it (the first copy's job, which the
// printer knows, is not taken for it). Either way the rest of the request is dropped and the
// window hears "not printed".
TEST(BarcodePrinterLostAnswer, ACopyThePrintServerDidNotTakeIsFailed) {
    for (const bool lost : {false, true}) {
        SCOPED_TRACE(lost ? "refusal lost" : "refusal heard");
        PrivateCupsd cupsd;
        TcpProxy proxy("127.0.0.1", cupsd.port());
        Station station(proxy);
        // Once the first copy is on record, the queue refuses the next.
        station.recorder->on_copy = [&](const models::CopyRecord& r) {
            if (r.copy != 1) return;
            cupsd.reject_jobs();
            if (lost) proxy.drop_answer_once(kPrintJob);
        };
        const models::LabelKey key = station.print(3);

        bool said_not_printed = false;
        const auto outcome = station.settled(key, 15s, &said_not_printed);
        ASSERT_TRUE(outcome) << cupsd.error_log();
        EXPECT_EQ(models::label_note(*outcome), models::kLabelsNotPrinted);
        EXPECT_EQ(proxy.drops(), lost ? 1 : 0);
        EXPECT_EQ(cupsd.spooled_job_ids(), (std::vector<int>{1}));

        const auto entries = station.recorder->entries();
        ASSERT_EQ(entries.size(), lost ? 3u : 2u);
        EXPECT_EQ(entries[0].copy->job_id, models::JobId{1});
        const models::CopyRecord& second = *entries[1].copy;
        EXPECT_EQ(second.copy, 2u);
        EXPECT_EQ(second.job_id, std::nullopt);
        EXPECT_EQ(second.maybe_taken, lost);
        if (lost) {
            EXPECT_EQ(second.error,
                      "Sending PrintJob request: Reading HTTP response: Connection closed by the "
                      "server");
            ASSERT_TRUE(entries[2].checked);
            EXPECT_EQ(entries[2].checked->copy, 2u);
            EXPECT_EQ(entries[2].checked->job_id, std::nullopt);
        }
    }
}
