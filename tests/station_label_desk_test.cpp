// The label desk's view of each request, by its key, as the printer and the job watch report
// the copies: the one road by which the window learns what became of its labels.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/channels.hpp"
#include "models/label_state.hpp"
#include "station/label_desk.hpp"
#include "station/recorder.hpp"
#include "support/ids.hpp"
#include "support/named_case.hpp"

using namespace pellion;

namespace {

using pellion::testing::PrintTo;

// Counts what reaches the recorder behind the desk.
struct Counting : station::StationRecorder {
    void copy_finished(const models::CopyRecord&) override { ++copies; }
    void copy_checked(const models::CopyCheckedRecord&) override { ++checks; }
    void copy_waiting(const models::CopyWaitingRecord&) override { ++waits; }
    void copy_ended(const models::CopyEndRecord&) override { ++ends; }
    int copies = 0;
    int checks = 0;
    int waits = 0;
    int ends = 0;
};

struct Desk {
    Desk() {
        auto [tx, rx] = core::bounded_queue<models::PrintRequest>(8);
        print_rx.emplace(std::move(rx));
        desk = std::make_shared<station::LabelDesk>(std::move(tx), recorder);
    }
    models::LabelKey ask(std::uint32_t copies = 2, models::LabelKey reprint_of = {}) {
        return desk->ask(
            {.purpose = reprint_of ? models::LabelPurpose::Reprint : models::LabelPurpose::Assembly,
             .text = "R07A000000001",
             .copies = copies,
             .of = reprint_of ? models::LabelRef(models::ReprintOfLabels{reprint_of})
                              : models::LabelRef()});
    }
    void handed(models::LabelKey key, std::uint32_t copy, std::optional<int> job,
                bool maybe_taken = false) {
        desk->copy_finished({.request = key,
                             .copy = copy,
                             .job_id = pellion::testing::job_or_none(job),
                             .error = job ? "" : "Connection closed by the server",
                             .maybe_taken = maybe_taken});
    }
    void checked(models::LabelKey key, std::uint32_t copy, std::optional<int> job) {
        desk->copy_checked(
            {.request = key, .copy = copy, .job_id = pellion::testing::job_or_none(job)});
    }
    void ended(models::LabelKey key, int job, models::JobEnd end) {
        desk->copy_ended({.request = key, .job_id = models::JobId{job}, .end = end});
    }
    void waiting(models::LabelKey key, int job, std::string reason) {
        desk->copy_waiting(
            {.request = key, .job_id = models::JobId{job}, .reason = std::move(reason)});
    }
    std::string note(models::LabelKey key) { return models::label_note(desk->view(key)); }

    std::shared_ptr<Counting> recorder = std::make_shared<Counting>();
    std::optional<core::QueueReceiver<models::PrintRequest>> print_rx;
    std::shared_ptr<station::LabelDesk> desk;
};

}  // namespace

// Each way two copies can go, told by the note the window shows beside the assembly.
TEST(LabelDesk, TheViewOfARequestFollowsItsCopies) {
    struct Case {
        std::string name;
        std::function<void(Desk&, models::LabelKey)> copies;
        std::string note;
    };
    using models::JobEnd;
    const Case cases[] = {
        {"on their way", [](Desk& d, models::LabelKey k) { d.handed(k, 1, 7301); }, ""},
        {"printed",
         [](Desk& d, models::LabelKey k) {
             d.handed(k, 1, 7301);
             d.handed(k, 2, 7302);
             d.ended(k, 7301, JobEnd::Completed);
             d.ended(k, 7302, JobEnd::Completed);
         },
         ""},
        {"refused", [](Desk& d, models::LabelKey k) { d.handed(k, 1, std::nullopt); },
         "labels not printed"},
        {"answer lost, being checked",
         [](Desk& d, models::LabelKey k) { d.handed(k, 1, std::nullopt, true); },
         "labels being checked"},
        {"answer lost, the job found",
         [](Desk& d, models::LabelKey k) {
             d.handed(k, 1, std::nullopt, true);
             d.checked(k, 1, 7301);
             d.handed(k, 2, 7302);
         },
         ""},
        {"answer lost, no job",
         [](Desk& d, models::LabelKey k) {
             d.handed(k, 1, std::nullopt, true);
             d.checked(k, 1, std::nullopt);
         },
         "labels not printed"},
        {"waiting for labels",
         [](Desk& d, models::LabelKey k) {
             d.handed(k, 1, 7301);
             d.waiting(k, 7301, "printer out of labels");
         },
         "labels waiting: printer out of labels"},
        {"waited, then printed",
         [](Desk& d, models::LabelKey k) {
             d.handed(k, 1, 7301);
             d.waiting(k, 7301, "printer out of labels");
             d.handed(k, 2, 7302);
             d.ended(k, 7301, JobEnd::Completed);
             d.ended(k, 7302, JobEnd::Completed);
         },
         ""},
        {"aborted at the printer",
         [](Desk& d, models::LabelKey k) {
             d.handed(k, 1, 7301);
             d.handed(k, 2, 7302);
             d.ended(k, 7302, JobEnd::Aborted);
         },
         "labels not printed"},
        {"forgotten by the print server",
         [](Desk& d, models::LabelKey k) {
             d.handed(k, 1, 7301);
             d.waiting(k, 7301, "printer out of labels");
             d.ended(k, 7301, JobEnd::Unknown);
         },
         "labels accepted, not known printed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desk d;
        const models::LabelKey key = d.ask();
        ASSERT_GT(key, models::LabelKey{});
        EXPECT_TRUE(d.desk->view(key).known);
        c.copies(d, key);
        EXPECT_EQ(d.note(key), c.note);
    }
}

// A reprint that comes out whole answers its original's failure; a failed reprint or a
// reprint of other labels does not. Every report reaches the recorder behind the desk.
TEST(LabelDesk, AReprintPrintedWholeClearsTheOriginalsFailure) {
    Desk d;
    const models::LabelKey first = d.ask();
    const models::LabelKey other = d.ask();
    d.handed(first, 1, std::nullopt);
    ASSERT_EQ(d.note(first), "labels not printed");

    const models::LabelKey of_other = d.ask(1, other);
    d.handed(of_other, 1, 7310);
    d.ended(of_other, 7310, models::JobEnd::Completed);
    const models::LabelKey failed = d.ask(1, first);
    d.handed(failed, 1, std::nullopt);
    EXPECT_EQ(d.note(first), "labels not printed");

    const models::LabelKey reprint = d.ask(1, first);
    d.handed(reprint, 1, 7311);
    EXPECT_EQ(d.note(first), "labels not printed") << "accepted is not printed";
    d.ended(reprint, 7311, models::JobEnd::Completed);
    EXPECT_EQ(d.note(first), "");
    EXPECT_EQ(d.recorder->copies, 4);
    EXPECT_EQ(d.recorder->ends, 2);
    EXPECT_FALSE(d.desk->view(models::LabelKey{9999}).known) << "a key the desk never gave";
}
