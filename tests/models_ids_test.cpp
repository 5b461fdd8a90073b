#include <concepts>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "models/ids.hpp"
#include "models/station_history.hpp"
#include "models/station_record.hpp"

using namespace pellion::models;

namespace {

// The point of the types: an id never passes for another, nor for or from a bare integer,
// without saying so.
template <class From, class To>
constexpr bool implicit = std::is_convertible_v<From, To>;

// Two ids are apart when neither converts to, is made from or is assigned the other.
template <class A, class B>
constexpr bool apart =
    !implicit<A, B> && !implicit<B, A> && !std::is_constructible_v<A, B> &&
    !std::is_constructible_v<B, A> && !std::is_assignable_v<A&, B> && !std::is_assignable_v<B&, A>;

static_assert(apart<LabelKey, JobId> && apart<LabelKey, AssemblyId> && apart<JobId, AssemblyId>);
// A request's row in the journal is not its key of this run, though both count label requests.
static_assert(apart<RequestId, LabelKey> && apart<RequestId, AssemblyId> &&
              apart<RequestId, JobId>);
// A run is named by its own number, never by a request's (both count rows of one journal).
static_assert(apart<RunId, RequestId> && apart<RunId, LabelKey> && apart<RunId, AssemblyId> &&
              apart<RunId, JobId>);
static_assert(!implicit<std::int64_t, RunId> && !implicit<RunId, std::int64_t>);

static_assert(!implicit<int, JobId> && !implicit<std::int64_t, LabelKey>);
static_assert(!implicit<std::int64_t, AssemblyId> && !implicit<int, LabelKey>);
static_assert(!implicit<JobId, int> && !implicit<LabelKey, std::int64_t>);
static_assert(!implicit<AssemblyId, std::int64_t> && !implicit<LabelKey, bool>);
static_assert(!std::is_assignable_v<JobId&, int>);
static_assert(!std::is_assignable_v<LabelKey&, std::int64_t>);
static_assert(!std::is_assignable_v<std::optional<JobId>&, int>);
static_assert(!std::equality_comparable_with<LabelKey, std::int64_t>);
static_assert(!std::equality_comparable_with<JobId, LabelKey>);
static_assert(!implicit<std::int64_t, RequestId> && !implicit<int, RequestId>);
static_assert(!implicit<RequestId, std::int64_t> && !implicit<RequestId, bool>);
static_assert(!std::is_assignable_v<RequestId&, std::int64_t>);
static_assert(!std::is_assignable_v<std::optional<RequestId>&, std::int64_t>);
static_assert(!std::equality_comparable_with<RequestId, std::int64_t>);
static_assert(!std::equality_comparable_with<RequestId, LabelKey>);

// The records name each id by its own type.
static_assert(std::is_same_v<decltype(ReprintOfLabels::key), LabelKey>);
static_assert(std::is_same_v<decltype(LabelRequestRecord::key), LabelKey>);
static_assert(std::is_same_v<decltype(CopyEndRecord::request), LabelKey>);
static_assert(std::is_same_v<decltype(CopyEndRecord::job_id), JobId>);
static_assert(std::is_same_v<decltype(CopyRecord::job_id), std::optional<JobId>>);
static_assert(std::is_same_v<decltype(PrintRequest::id), LabelKey>);
static_assert(std::is_same_v<decltype(RecoveryOf::request), RequestId>);
static_assert(std::is_same_v<decltype(AssemblyRef::id), AssemblyId>);
static_assert(std::is_same_v<decltype(HistoryRow::id), AssemblyId>);
static_assert(std::is_same_v<decltype(HistoryRequest::before), AssemblyId>);

// Made from an integer only by saying so, and plain values otherwise.
static_assert(std::is_constructible_v<JobId, int> && std::is_trivially_copyable_v<JobId>);
static_assert(JobId{7301} == JobId{7301} && LabelKey{1} < LabelKey{2});
static_assert(!LabelKey{} && static_cast<bool>(AssemblyId{3}));
static_assert(std::is_constructible_v<RequestId, std::int64_t> && !RequestId{});

// Log lines print an id as they printed its number.
TEST(Ids, PrintAndHashAsTheirNumbers) {
    EXPECT_EQ(fmt::format("job {} of request {}", JobId{7301}, LabelKey{12}),
              "job 7301 of request 12");
    EXPECT_EQ(fmt::format("{:>5}", AssemblyId{42}), "   42");
    EXPECT_EQ(fmt::format("recovers {}", RequestId{9}), "recovers 9");
    std::unordered_map<JobId, int> by_job{{JobId{7301}, 1}, {JobId{7302}, 2}};
    EXPECT_EQ(by_job.at(JobId{7302}), 2);
}

}  // namespace
