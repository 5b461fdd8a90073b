#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async_send.hpp"
#include "core/channels.hpp"
#include "core/error.hpp"

using namespace pellion;
using namespace std::chrono_literals;

TEST(BoundedQueue, FifoEmptyAndDisconnected) {
    auto [tx, rx] = core::bounded_queue<int>(1);
    EXPECT_EQ(std::get<core::TryReceiveError>(rx.try_receive()), core::TryReceiveError::Empty);
    ASSERT_FALSE(tx.send(7));
    int extra = 8;
    EXPECT_EQ(tx.try_send(extra), core::QueueSender<int>::TrySendStatus::Full);
    EXPECT_EQ(std::get<int>(rx.try_receive()), 7);
    ASSERT_FALSE(tx.send(8));
    { auto moved = std::move(tx); }
    // A message queued before the last sender left is still delivered.
    EXPECT_EQ(std::get<int>(rx.try_receive()), 8);
    EXPECT_EQ(std::get<core::TryReceiveError>(rx.try_receive()),
              core::TryReceiveError::Disconnected);
}

TEST(BoundedQueue, SendWaitsForRoomThenFailsWhenReceiverGone) {
    auto [tx, rx] = core::bounded_queue<std::string>(1);
    ASSERT_FALSE(tx.send("first"));
    std::atomic<bool> sent{false};
    std::thread sender([&, tx2 = tx]() mutable {
        EXPECT_FALSE(tx2.send("second"));
        sent = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(sent);
    EXPECT_EQ(std::get<std::string>(rx.try_receive()), "first");
    sender.join();
    EXPECT_TRUE(sent);

    // Full again: a blocked sender is released with its value when the receiver closes.
    std::thread blocked([&, tx3 = tx]() mutable {
        auto err = tx3.send("third");
        ASSERT_TRUE(err);
        EXPECT_EQ(err->value, "third");
    });
    std::this_thread::sleep_for(20ms);
    rx.close();
    blocked.join();
    EXPECT_TRUE(tx.send("fourth"));
}

template <class T>
std::string describe(const typename core::BroadcastReceiver<T>::ReadResult& r) {
    if (auto* v = std::get_if<T>(&r)) return "value " + std::to_string(*v);
    if (auto* l = std::get_if<core::Lagged>(&r)) return "lagged " + std::to_string(l->missed);
    if (std::holds_alternative<core::BroadcastEmpty>(r)) return "empty";
    return "closed";
}

// A coroutine sending on a full queue is suspended, not polling, until the receiver takes a
// value (then its value goes in) or goes away (then it gets the value back).
TEST(BoundedQueue, AsyncSendSleepsUntilTheReceiverMakesRoomOrLeaves) {
    for (const bool receiver_leaves : {false, true}) {
        SCOPED_TRACE(receiver_leaves ? "receiver leaves" : "receiver takes");
        auto [tx, rx] = core::bounded_queue<int>(1);
        std::optional<core::QueueReceiver<int>> receiver(std::move(rx));
        ASSERT_FALSE(tx.send(1));
        asio::io_context io;
        std::atomic<bool> done{false};
        std::optional<core::SendError<int>> result;
        asio::co_spawn(io, core::async_send(tx, 2),
                       [&](std::exception_ptr, std::optional<core::SendError<int>> r) {
                           result = r;
                           done = true;
                       });
        // Started, then nothing more to run while it waits: no timer wakes it up in between.
        EXPECT_LE(io.run_for(50ms), 2u);
        EXPECT_FALSE(done);

        if (receiver_leaves) {
            receiver.reset();
        } else {
            EXPECT_EQ(std::get<int>(receiver->try_receive()), 1);
        }
        io.run_for(1s);
        ASSERT_TRUE(done);
        if (receiver_leaves) {
            ASSERT_TRUE(result);
            EXPECT_EQ(result->value, 2);
        } else {
            EXPECT_FALSE(result);
            EXPECT_EQ(std::get<int>(receiver->try_receive()), 2);
        }
    }
}

TEST(Broadcast, TableOfReads) {
    struct Step {
        std::vector<int> sends;  // sent before the read
        bool drop_sender;
        std::vector<std::string> reads;
    };
    const std::vector<Step> cases = {
        {{}, false, {"empty"}},
        {{1}, false, {"value 1", "empty"}},
        {{1, 2}, false, {"lagged 1", "value 2", "empty"}},
        {{1, 2, 3, 4}, false, {"lagged 3", "value 4", "empty"}},
        {{1}, true, {"value 1", "closed", "closed"}},
        {{}, true, {"closed"}},
    };
    for (const auto& c : cases) {
        auto [tx, rx] = core::broadcast<int>(1);
        for (int v : c.sends) EXPECT_FALSE(tx.send(v));
        if (c.drop_sender) {
            auto gone = std::move(tx);
        }
        for (const auto& expected : c.reads) EXPECT_EQ(describe<int>(rx.try_receive()), expected);
    }
}

TEST(Broadcast, ReceiversAreIndependentAndSendFailsWithoutReceivers) {
    auto [tx, first] = core::broadcast<int>(1);
    auto second = tx.subscribe();
    EXPECT_FALSE(tx.send(1));
    EXPECT_EQ(describe<int>(first.try_receive()), "value 1");
    EXPECT_FALSE(tx.send(2));
    // The second receiver never read and lags; the first is unaffected.
    EXPECT_EQ(describe<int>(first.try_receive()), "value 2");
    EXPECT_EQ(describe<int>(second.try_receive()), "lagged 1");
    EXPECT_EQ(describe<int>(second.try_receive()), "value 2");
    {
        auto a = std::move(first);
        auto b = std::move(second);
    }
    auto err = tx.send(3);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->value, 3);
}

TEST(Channels, ManyThreadsUnderLoad) {
    auto [qtx, qrx] = core::bounded_queue<int>(1);
    auto [btx, brx] = core::broadcast<int>(1);
    constexpr int kCount = 2000;
    std::thread producer([&, qtx = std::move(qtx), btx = std::move(btx)]() mutable {
        for (int i = 0; i < kCount; ++i) {
            ASSERT_FALSE(qtx.send(i));
            btx.send(i);
        }
    });
    int expected = 0;
    std::uint64_t seen_or_lost = 0;
    int last = -1;
    for (;;) {
        auto r = qrx.try_receive();
        if (auto* v = std::get_if<int>(&r)) {
            ASSERT_EQ(*v, expected++);
        } else if (std::get<core::TryReceiveError>(r) == core::TryReceiveError::Disconnected) {
            break;
        }
        auto b = brx.try_receive();
        if (auto* v = std::get_if<int>(&b)) {
            EXPECT_GT(*v, last);
            last = *v;
            ++seen_or_lost;
        } else if (auto* l = std::get_if<core::Lagged>(&b)) {
            seen_or_lost += l->missed;
        }
    }
    producer.join();
    EXPECT_EQ(expected, kCount);
    for (;;) {
        auto b = brx.try_receive();
        if (std::holds_alternative<core::BroadcastClosed>(b)) break;
        if (std::holds_alternative<int>(b)) ++seen_or_lost;
        if (auto* l = std::get_if<core::Lagged>(&b)) seen_or_lost += l->missed;
    }
    EXPECT_EQ(seen_or_lost, static_cast<std::uint64_t>(kCount));
}

TEST(ErrorValue, ContextChainAndRenderings) {
    core::Result<int> r = core::fail("No such file or directory");
    r = core::with_context(std::move(r), "Opening scanning device");
    r = core::with_context(std::move(r), "Handling barcode scanner event");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Handling barcode scanner event");
    EXPECT_EQ(r.error().one_line(),
              "Handling barcode scanner event: Opening scanning device: No such file or directory");
    EXPECT_EQ(r.error().full(),
              "Handling barcode scanner event\n\nCaused by:\n    Opening scanning device\n"
              "    No such file or directory");
    EXPECT_EQ(fmt::format("{}", core::Error("single")), "single");
    EXPECT_EQ(core::Error("single").full(), "single");
    EXPECT_EQ(core::with_context(core::Result<int>(3), "unused").value(), 3);
}
