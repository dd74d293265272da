/*
 * Checks a rendezvous channel that queues nothing: send blocks until a receive takes the value,
 * send_for withdraws its offer on timeout and reports whether it was taken, and receive_for
 * returns an empty optional when no sender arrives in time. select_for waits on two channels built
 * on one shared ChannelHub and returns a variant whose index says which channel delivered. Senders
 * run on their own threads while the test thread receives, and every thread is joined before
 * counts are compared, so no value can arrive after a check.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "platform/channel.h"

using namespace mervo;
using namespace std::chrono_literals;

// The 50 ms pause only gives a wrong implementation time to return early; a correct send stays
// blocked however long the pause lasts.
TEST(Channel, SendReturnsOnlyAfterAReceiveTookTheValue) {
  Channel<int> channel;
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    channel.send(42);
    returned = true;
  });
  // Nobody has received yet, so the sender must still be waiting.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  auto value = channel.receive_for(5s);
  sender.join();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 42);
  EXPECT_TRUE(returned.load());
}

TEST(Channel, NothingIsBuffered) {
  Channel<int> channel;
  // With no receiver present, send_for gives up after 20 ms and reports false.
  EXPECT_FALSE(channel.send_for(7, 20ms));
  // The offer was withdrawn: a later receive does not see it.
  EXPECT_FALSE(channel.receive_for(20ms).has_value());
}

TEST(Channel, ReceiveWaitsForALateSender) {
  Channel<std::string> channel;
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    channel.send("late");
  });
  auto value = channel.receive_for(5s);
  sender.join();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, "late");
}

TEST(Channel, TimedSendIsDeliveredExactlyWhenItSaysSo) {
  // A send that gives up and a receive that arrives at about the same moment:
  // the value is delivered if and only if send_for reports true.
  Channel<int> channel;
  int delivered = 0;
  int reported = 0;
  // Two hundred rounds with 1 ms timeouts on both sides let the sender's give-up and the
  // receiver's arrival fall either way round. reported is written only by the sender thread and
  // read after join, so plain ints suffice; a send that reported false but whose value was still
  // taken would make delivered larger than reported.
  for (int i = 0; i < 200; ++i) {
    std::thread sender([&] { reported += channel.send_for(i, 1ms) ? 1 : 0; });
    if (channel.receive_for(1ms)) ++delivered;
    sender.join();
    while (channel.receive_for(0ms)) ++delivered;  // nothing may be left behind
  }
  EXPECT_EQ(delivered, reported);
}

TEST(Channel, SelectTakesFromWhicheverChannelIsReady) {
  // Both channels are built on the same hub. Index 0 of a result is the first argument, messages,
  // and index 1 is closes.
  auto hub = std::make_shared<ChannelHub>();
  Channel<std::string> messages(hub);
  Channel<int> closes(hub);

  std::thread a([&] { messages.send("hello"); });
  auto first = select_for(messages, closes, 5s);
  a.join();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->index(), 0u);
  EXPECT_EQ(std::get<0>(*first), "hello");

  std::thread b([&] { closes.send(0); });
  auto second = select_for(messages, closes, 5s);
  b.join();
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->index(), 1u);
  EXPECT_EQ(std::get<1>(*second), 0);

  // With no sender, select_for reports nothing once its 10 ms pass.
  EXPECT_FALSE(select_for(messages, closes, 10ms).has_value());
}

TEST(Channel, ManySendersEachDeliveredExactlyOnce) {
  Channel<int> channel;
  // Sender s sends s*200 up to s*200+199, so 1600 receives must see each value from 0 to 1599
  // exactly once; a duplicate shows up as a count of 2 in the multiset.
  constexpr int kSenders = 8;
  constexpr int kEach = 200;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) channel.send(s * kEach + i);
    });
  std::multiset<int> received;
  for (int n = 0; n < kSenders * kEach; ++n) {
    auto value = channel.receive_for(10s);
    ASSERT_TRUE(value.has_value()) << "after " << n;
    received.insert(*value);
  }
  for (auto& t : senders) t.join();
  // Once all senders have joined, a zero-wait receive must find nothing left over.
  EXPECT_FALSE(channel.receive_for(0ms).has_value());
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kSenders * kEach));
  for (int v = 0; v < kSenders * kEach; ++v) EXPECT_EQ(received.count(v), 1u) << v;
}

TEST(Channel, ManySendersThroughSelect) {
  auto hub = std::make_shared<ChannelHub>();
  Channel<int> a(hub);
  Channel<int> b(hub);
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s)
    senders.emplace_back([&, s] {
      // Odd-numbered senders use b and even ones a, so the channel can be recovered from the
      // value: 130 / 50 is 2, which is even, so 130 must arrive through a at index 0.
      for (int i = 0; i < 50; ++i) (s % 2 ? b : a).send(s * 50 + i);
    });
  std::set<int> received;
  for (int n = 0; n < 200; ++n) {
    auto value = select_for(a, b, 10s);
    ASSERT_TRUE(value.has_value());
    int v = value->index() == 0 ? std::get<0>(*value) : std::get<1>(*value);
    EXPECT_EQ(value->index(), static_cast<std::size_t>((v / 50) % 2));
    EXPECT_TRUE(received.insert(v).second) << "twice: " << v;
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(received.size(), 200u);
}
