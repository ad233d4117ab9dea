#pragma once

// A test fixture for network clients: trusts the test CA, captures the log lines of one target
// and checks at the end that a secret (an API key) reached none of the captured lines.

#include <cstddef>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <support/test_ca.hpp>
#include <tarnwick/log.hpp>

namespace orlo_test {

class CapturedLogTest : public ::testing::Test {
protected:
    using level_enum = spdlog::level::level_enum;

    CapturedLogTest(std::string target, std::string secret) : target_(std::move(target)), secret_(std::move(secret)) {}

    void SetUp() override { trust_test_ca(); }
    void TearDown() override {
        for (const auto& r : cap.records()) {
            EXPECT_EQ(r.message.find(secret_), std::string::npos) << "API key in a log line: " << r.message;
        }
    }

    /// Lines of `level` under the target whose message is exactly `text`.
    std::size_t exact(level_enum level, const std::string& text) const {
        std::size_t n = 0;
        for (const auto& r : cap.records()) n += (r.level == level && r.target == target_ && r.message == text);
        return n;
    }
    /// Lines of `level` under the target whose message contains `text`.
    std::size_t count(level_enum level, const std::string& text) const { return cap.count(level, text, target_); }

    tarnwick::log::Capture cap;
    boost::asio::io_context ctx;

private:
    std::string target_;
    std::string secret_;
};

}  // namespace orlo_test
