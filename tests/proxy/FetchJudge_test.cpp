// The judge of a fetch run: what it was given is kept in order, a failure reaches the run's thread and
// stops the judging, and what waits stays within its bound.

#include "proxy/FetchJudge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using proxy::TFetchJudge;
using proxy::TReadMessage;

TReadMessage Message(const std::string& key, std::size_t size = 1) { return {std::string(size, 'x'), {}, key}; }

TEST(FetchJudgeTest, KeepsInOrderAndFinishesOrEndsWithEverythingGiven) {
    for (bool finish : {true, false}) {
        SCOPED_TRACE(finish ? "Finish" : "the end of the run");
        std::vector<std::string> kept;  // the judge's own until Finish or its end
        {
            TFetchJudge judge([&](TReadMessage& message) {
                std::this_thread::sleep_for(1ms);
                kept.push_back(message.Key);
            });
            for (const char* key : {"a", "b", "c"}) judge.Add(Message(key));
            if (finish) {
                judge.Finish();
                EXPECT_EQ(kept.size(), 3u);
            }
        }
        EXPECT_EQ(kept, (std::vector<std::string>{"a", "b", "c"}));
    }
}

TEST(FetchJudgeTest, AFailureStopsTheJudgingAndReachesTheRun) {
    std::vector<std::string> kept;
    TFetchJudge judge([&](TReadMessage& message) {
        if (message.Key == "b") throw std::runtime_error("cannot store the mail: disk full");
        kept.push_back(message.Key);
    });
    for (const char* key : {"a", "b", "c"}) judge.Add(Message(key));
    EXPECT_THROW(
        {
            try {
                judge.Finish();
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "cannot store the mail: disk full");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_THROW(judge.Add(Message("d")), std::runtime_error);
    EXPECT_THROW(judge.MakeRoom(1), std::runtime_error);
    EXPECT_EQ(kept, std::vector<std::string>{"a"}) << "nothing after the failure is kept";
}

TEST(FetchJudgeTest, WhatWaitsStaysWithinItsBoundAndALargeMessageWaitsAlone) {
    // The judge keeps one message per permit.
    std::counting_semaphore<> permits(0);
    TFetchJudge judge([&](TReadMessage&) { permits.acquire(); });
    const std::size_t half = TFetchJudge::kMaxWaitingBytes / 2;
    judge.MakeRoom(half);
    judge.Add(Message("a", half));
    judge.MakeRoom(half);  // room for it beside the first
    judge.Add(Message("b", half));
    struct TCase {
        const char* Label;
        std::size_t Size;
        std::ptrdiff_t Permits;  // the messages to keep before there is room
    } cases[] = {
        {"one octet more than the bound", 1, 1},
        {"a message larger than the bound", 3 * TFetchJudge::kMaxWaitingBytes, 2},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        std::atomic<bool> roomMade = false;
        std::thread reader([&] {
            judge.MakeRoom(c.Size);
            roomMade = true;
        });
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(roomMade) << "it waits while the judge holds the others";
        permits.release(c.Permits);
        reader.join();
        judge.Add(Message("next", c.Size));
    }
    permits.release(1);
    judge.Finish();
}

}  // namespace
