// Each accepted job followed to its end at the printer: a real print server whose printer runs
// out of labels, has its job aborted or forgets it, and a loopback one that counts how often it
// is asked.

#include <atomic>
#include <chrono>
#include <filesystem>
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

#include "tasks/barcode_printer/job_watch.hpp"
#include "tasks/barcode_printer/queue_watch.hpp"

#include "station/health_cell.hpp"
#include "station/recorder.hpp"
#include "support/fake_ipp_server.hpp"
#include "support/files.hpp"
#include "support/polling.hpp"
#include "support/private_cupsd.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

using namespace pellion;
using namespace pellion::tasks::barcode_printer;
using namespace std::chrono_literals;
using pellion::testing::eventually;
using pellion::testing::PrivateCupsd;
using pellion::testing::run_task;

namespace {

// What the watch puts on record: the copies waiting and the jobs' ends.
class EndRecorder final : public station::StationRecorder {
  public:
    void copy_waiting(const models::CopyWaitingRecord& r) override {
        std::lock_guard lock(mutex_);
        waits_.push_back(r);
    }
    void copy_ended(const models::CopyEndRecord& r) override {
        std::lock_guard lock(mutex_);
        ends_.push_back(r);
    }
    std::vector<models::CopyEndRecord> ends() {
        std::lock_guard lock(mutex_);
        return ends_;
    }
    // The reasons told for request `key`, oldest first.
    std::vector<std::string> waits(std::int64_t key) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> reasons;
        for (const auto& w : waits_)
            if (w.request == models::LabelKey{key}) reasons.push_back(w.reason);
        return reasons;
    }

  private:
    std::mutex mutex_;
    std::vector<models::CopyWaitingRecord> waits_;
    std::vector<models::CopyEndRecord> ends_;
};

// The watch and the queue watch on a runtime of their own, as the station runs them.
struct Watching {
    Watching(const std::string& uri, JobWatchConfig config = {},
             std::chrono::milliseconds queue_period = 200ms)
        : client(*PrinterClient::from_uri(uri)),
          watch(std::make_shared<JobWatch>(client, health, recorder, std::move(config))) {
        asio::co_spawn(io, watch->run(), asio::detached);
        asio::co_spawn(io, watch_queue(client, health, queue_period), asio::detached);
        thread = std::thread([this] { io.run(); });
    }
    ~Watching() {
        io.stop();
        thread.join();
    }

    models::JobId submit() {
        const PrintDocument document{std::make_shared<const std::string>("%PDF-1.4 label\n")};
        auto job = run_task(submit_print_job(client, document, "operator"));
        EXPECT_TRUE(job) << job.error().cause.full();
        return job.value_or(models::JobId{});
    }

    PrinterClient client;
    station::SharedStationHealth health = std::make_shared<station::StationHealthCell>();
    std::shared_ptr<EndRecorder> recorder = std::make_shared<EndRecorder>();
    std::shared_ptr<JobWatch> watch;
    asio::io_context io;
    std::thread thread;
};

models::PrintRequest request(std::int64_t key, std::uint32_t copies = 1) {
    return {.text = "R07A000000001", .copies = copies, .id = models::LabelKey{key}};
}

}  // namespace

// Out of labels with the job in hand: the copy waits at the printer with the printer's words,
// nothing is on record as its end, and once labels are loaded the job completes and goes on
// record as printed.
TEST(JobWatch, OutOfLabelsWaitsThenCompletesWhenLabelsAreLoaded) {
    PrivateCupsd cupsd(false);
    pellion::testing::TempDir control;
    cupsd.add_test_printer_queue(PrivateCupsd::kQueue, control.path());
    pellion::testing::write_file(control / "hold", "media-empty-error\n");
    Watching w(cupsd.printer_uri(), {.period = 200ms});
    const models::JobId job = w.submit();
    w.watch->follow(request(1), {job}, false);

    ASSERT_TRUE(eventually([&] { return !w.recorder->waits(1).empty(); }, 10s))
        << cupsd.error_log();
    EXPECT_EQ(w.recorder->waits(1), std::vector<std::string>{"printer out of labels"});
    EXPECT_EQ(w.health->get().printer.state, models::PeerState::OutOfLabels);
    EXPECT_TRUE(w.recorder->ends().empty());
    EXPECT_EQ(w.watch->following(), 1u);

    pellion::testing::write_file(control / "go", "");
    ASSERT_TRUE(eventually([&] { return !w.recorder->ends().empty(); }, 10s)) << cupsd.error_log();
    const models::CopyEndRecord end = w.recorder->ends().front();
    EXPECT_EQ(end.job_id, job);
    EXPECT_EQ(end.request, models::LabelKey{1});
    EXPECT_EQ(end.end, models::JobEnd::Completed);
    EXPECT_EQ(w.watch->following(), 0u);
    EXPECT_TRUE(
        eventually([&] { return w.health->get().printer.state == models::PeerState::Ready; }, 5s));
}

// The printer gives up the job: its end is on record with the job's reasons, and the printer
// shows failing. A job the print server no longer knows keeps "accepted".
TEST(JobWatch, AbortedJobFailsTheRequestAndAForgottenJobStaysAccepted) {
    PrivateCupsd cupsd(false);
    pellion::testing::TempDir control;
    cupsd.add_test_printer_queue(PrivateCupsd::kQueue, control.path());
    pellion::testing::write_file(control / "hold", "media-jam-error\n");
    Watching w(cupsd.printer_uri(), {.period = 200ms});
    const models::JobId first = w.submit();
    const models::JobId second = w.submit();
    w.watch->follow(request(4, 2), {first, second}, false);
    w.watch->follow_earlier({models::JobId{9999}});

    pellion::testing::write_file(control / "abort", "");
    ASSERT_TRUE(eventually([&] { return w.recorder->ends().size() >= 3; }, 15s))
        << cupsd.error_log();
    bool aborted = false;
    bool forgotten = false;
    for (const models::CopyEndRecord& end : w.recorder->ends()) {
        if (end.job_id == first) {
            aborted = end.end == models::JobEnd::Aborted && end.request == models::LabelKey{4} &&
                      !end.reasons.empty();
        }
        if (end.job_id == models::JobId{9999})
            forgotten = end.end == models::JobEnd::Unknown && !end.request;
    }
    EXPECT_TRUE(aborted) << "the first job is on record as aborted with its reasons";
    EXPECT_TRUE(forgotten) << "a job the server does not know ends as unknown";
    EXPECT_NE(w.health->get().printer.error.find("aborted at the printer"), std::string::npos)
        << w.health->get().printer.error;
}

// However many jobs wait, the print server is asked at most once a period, one job after the
// other; a job still printing after the waiting limit shows as waiting.
TEST(JobWatch, AsksAtMostOnceAPeriodWhateverTheNumberOfJobs) {
    pellion::testing::FakeIppServer printer([](const pellion::testing::ReceivedIpp& r) {
        if (!pellion::testing::is_job_follow(r))
            return pellion::testing::FakeIppServer::accept_all(r);
        auto answer =
            pellion::testing::new_ipp_response(IPP_STATUS_OK, ippGetRequestId(r.ipp.get()));
        ippAddInteger(answer.get(), IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", IPP_JSTATE_PROCESSING);
        return pellion::testing::IppReply{200, pellion::testing::encode_ipp(answer.get())};
    });
    // The clock jumps past the waiting limit once the jobs are followed.
    auto ahead = std::make_shared<std::atomic<bool>>(false);
    Watching w(printer.printer_uri(),
               {.period = 100ms,
                .steady_clock =
                    [ahead] { return std::chrono::steady_clock::now() + (*ahead ? 11min : 0min); }},
               10s);
    std::vector<models::JobId> jobs;
    for (int id = 1; id <= 20; ++id) jobs.push_back(models::JobId{id});
    w.watch->follow(request(2, 20), jobs, false);
    *ahead = true;

    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    const int asked = printer.follows();
    const double periods =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started) / 100ms;
    EXPECT_LE(asked, static_cast<int>(periods) + 1);
    EXPECT_GE(asked, 3) << "asked in turn";
    EXPECT_EQ(w.watch->following(), 20u) << "none given up";
    EXPECT_EQ(w.recorder->waits(2), std::vector<std::string>{"not printed after 10 minutes"})
        << "told once for the request";
}

// The answer to the question about one job, as the real print server gives it.
TEST(JobStatus, FromTheRealPrintServer) {
    PrivateCupsd cupsd;
    auto client = PrinterClient::from_uri(cupsd.printer_uri());
    ASSERT_TRUE(client);
    const PrintDocument document{std::make_shared<const std::string>("%PDF-1.4 label\n")};
    auto job = run_task(submit_print_job(*client, document, "operator"));
    ASSERT_TRUE(job) << job.error().cause.full();
    std::optional<models::JobEnd> end;
    ASSERT_TRUE(eventually(
        [&] {
            auto status = run_task(query_job_status(*client, *job));
            if (status) end = job_end(*status);
            return end.has_value();
        },
        10s));
    EXPECT_EQ(*end, models::JobEnd::Completed);
    auto unknown = run_task(query_job_status(*client, models::JobId{424242}));
    ASSERT_TRUE(unknown) << unknown.error().full();
    EXPECT_FALSE(unknown->known);
}
