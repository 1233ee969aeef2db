/*
 * Exercises BoundedChannel, a fixed-capacity queue between a sending side and a receiving side.
 * send blocks while the queue is full and fails once the receiver is closed. receive returns items
 * in the order sent, and returns nullopt once the sender is closed and the queue is empty.
 * receive_for uses its out flag to tell "closed" apart from "timed out". An optional observer runs
 * on each accepted send and on closing the sender, and ready() is true whenever a receive would
 * answer at once.
 */
#include "platform/channel.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace qob {
namespace {

TEST(BoundedChannel, SendBlocksWhileFullAndResumesWhenTaken) {
  BoundedChannel<int> channel(2);
  ASSERT_TRUE(channel.send(1));
  ASSERT_TRUE(channel.send(2));
  std::atomic<bool> third_sent{false};
  auto sender = std::async(std::launch::async, [&] {
    bool ok = channel.send(3);
    third_sent = true;
    return ok;
  });
  // A 50 ms timeout shows the third send is still blocked on the full queue. Taking 1 frees a
  // slot, so the sender returns true, and the items then come out in send order: 2, then 3.
  EXPECT_EQ(sender.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(third_sent.load());
  EXPECT_EQ(channel.receive(), 1);
  EXPECT_TRUE(sender.get());
  EXPECT_EQ(channel.receive(), 2);
  EXPECT_EQ(channel.receive(), 3);
}

TEST(BoundedChannel, ClosingTheReceiverWakesABlockedSenderWithFailure) {
  BoundedChannel<int> channel(1);
  ASSERT_TRUE(channel.send(1));
  auto sender = std::async(std::launch::async, [&] { return channel.send(2); });
  EXPECT_EQ(sender.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  channel.close_receiver();
  EXPECT_FALSE(sender.get());
  // With the receiver closed, a send returns false at once instead of blocking, even though the
  // queue is still full with 1.
  EXPECT_FALSE(channel.send(3));
}

TEST(BoundedChannel, ReceiverDrainsThenSeesTheClosedSender) {
  BoundedChannel<int> channel(4);
  channel.send(1);
  channel.close_sender();
  EXPECT_EQ(channel.receive(), 1);
  EXPECT_EQ(channel.receive(), std::nullopt);
  bool closed = false;
  // On a closed, drained channel receive_for sets closed. On an open, empty channel it waits its 1
  // ms and leaves closed false, so a caller can tell the two empty answers apart.
  EXPECT_EQ(channel.receive_for(std::chrono::milliseconds(1), closed), std::nullopt);
  EXPECT_TRUE(closed);

  BoundedChannel<int> open(1);
  EXPECT_EQ(open.receive_for(std::chrono::milliseconds(1), closed), std::nullopt);
  EXPECT_FALSE(closed);
}

TEST(BoundedChannel, TellsItsObserverOfEverySendAndTheClosedSender) {
  int told = 0;
  BoundedChannel<int> channel(4, [&] { ++told; });
  EXPECT_FALSE(channel.ready());
  ASSERT_TRUE(channel.send(1));
  ASSERT_TRUE(channel.send(2));
  EXPECT_EQ(told, 2);
  EXPECT_TRUE(channel.ready());
  EXPECT_EQ(channel.receive(), 1);
  EXPECT_EQ(channel.receive(), 2);
  EXPECT_FALSE(channel.ready());
  channel.close_sender();
  EXPECT_EQ(told, 3);
  EXPECT_TRUE(channel.ready());  // a receive would answer at once: closed

  BoundedChannel<int> refused(1, [&] { ++told; });
  refused.close_receiver();
  EXPECT_FALSE(refused.send(1));
  // A send refused by a closed receiver does not run the observer, so the count stays at the 3
  // from the first channel.
  EXPECT_EQ(told, 3);  // nothing arrived
}

}  // namespace
}  // namespace qob
