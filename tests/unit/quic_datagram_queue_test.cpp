// The queue of received datagrams a connection keeps for the application: whatever mix of
// arrivals and partial takes, every datagram comes out whole, unchanged and in arrival order.

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "quic/datagram_queue.hpp"

namespace {

using tarnwick::quic::detail::DatagramQueue;

// Runs the queue against a deque model for 3000 rounds per case, each round pushing some datagrams
// and then taking a limited number. After every round the front bytes, the count and the byte
// total must match the model, and the rest is drained at the end. Sizes include zero, so empty
// datagrams must survive as entries of their own.
TEST(QuicDatagramQueue, HandsOutEveryDatagramWholeInArrivalOrder) {
    struct Case {
        const char* what;
        std::size_t max_size;  // datagram sizes from 0 to this
        int pushes_per_take;   // arrivals between two takes
        int take_at_most;      // datagrams per take (0: all)
    };
    const std::vector<Case> cases = {
        {"taken all at once", 1200, 20, 0},
        {"taken a few at a time, the front space reclaimed", 1200, 6, 5},
        {"small and empty datagrams", 3, 3, 2},
        {"one at a time", 700, 1, 1},
    };
    for (const auto& c : cases) {
        DatagramQueue queue;
        std::deque<std::vector<std::uint8_t>> model;
        std::size_t model_bytes = 0;
        std::mt19937 random(5);
        // The bytes count up across all datagrams and wrap at 256, so a datagram read from the
        // wrong offset differs from the model.
        std::uint8_t next_byte = 0;
        for (int round = 0; round < 3000; ++round) {
            for (int i = 0; i < c.pushes_per_take; ++i) {
                std::vector<std::uint8_t> datagram(random() % (c.max_size + 1));
                for (auto& byte : datagram) byte = next_byte++;
                queue.push(datagram.data(), datagram.size());
                model_bytes += datagram.size();
                model.push_back(std::move(datagram));
            }
            // A take_at_most of 0 takes every queued datagram. Otherwise at most that many are
            // taken per round, so datagrams pile up across rounds while older ones leave from the
            // front.
            for (int taken = 0; !model.empty() && (c.take_at_most == 0 || taken < c.take_at_most); ++taken) {
                ASSERT_FALSE(queue.empty()) << c.what;
                const auto front = queue.front();
                ASSERT_EQ(std::vector<std::uint8_t>(front.begin(), front.end()), model.front()) << c.what;
                model_bytes -= model.front().size();
                model.pop_front();
                queue.pop();
            }
            ASSERT_EQ(queue.size(), model.size()) << c.what;
            ASSERT_EQ(queue.bytes(), model_bytes) << c.what;
        }
        while (!model.empty()) {
            const auto front = queue.front();
            ASSERT_EQ(std::vector<std::uint8_t>(front.begin(), front.end()), model.front()) << c.what;
            model.pop_front();
            queue.pop();
        }
        EXPECT_TRUE(queue.empty()) << c.what;
        EXPECT_EQ(queue.bytes(), 0u) << c.what;
    }
}

}  // namespace
