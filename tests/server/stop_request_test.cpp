// The stop request ends the main loop's wait between ticks at once.
#include "server/stop_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>

namespace {

TEST(StopRequestTest, ARequestEndsAWaitAtOnceHoweverLongItWasToBe) {
  auto stop = std::make_shared<StopRequest>();
  EXPECT_FALSE(stop->waitFor(0));
  auto began = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::promise<bool>>();
  std::future<void> waiting = began->get_future();
  std::future<bool> waited = ended->get_future();
  // Detached: a wait the request does not end (49 days) must not hold the
  // test up past its failure.
  std::thread([stop, began, ended] {
    began->set_value();
    ended->set_value(stop->waitFor(UINT32_MAX));
  }).detach();
  waiting.wait();
  *stop = true;
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the request did not end the wait";
  EXPECT_TRUE(waited.get());
  // Once set, nothing waits; cleared, it is not set.
  EXPECT_TRUE(stop->waitFor(UINT32_MAX));
  *stop = false;
  EXPECT_FALSE(static_cast<bool>(*stop));
  EXPECT_FALSE(stop->waitFor(0));
}

}  // namespace
