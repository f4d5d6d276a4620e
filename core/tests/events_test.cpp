#include "core/engine/events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>
#include <vector>

namespace tavlo {
namespace {

using Status = EventReceiver::Status;

std::vector<EngineEvent> drain(EventReceiver& rx, Status* last = nullptr) {
  std::vector<EngineEvent> got;
  EngineEvent e;
  Status s;
  while ((s = rx.try_recv(e)) == Status::Received) got.push_back(e);
  if (last) *last = s;
  return got;
}

TEST(EventKinds, OrderAndTerminalKinds) {
  // The variant index is the kind number; kinds 4 to 7 end a run.
  const std::vector<std::pair<EngineEvent, bool>> cases = {
      {event::Progress{1, 2}, false},
      {event::FileStarted{"a"}, false},
      {event::Workers{1, 4}, false},
      {event::FileFailed{"a", "e"}, false},
      {event::Finished{}, true},
      {event::FinishedWithFailures{3}, true},
      {event::Cancelled{}, true},
      {event::Fatal{"m"}, true},
      {event::SourceSwitched{"a", "b", ""}, false},
      {event::SourceSetAside{"a", "e"}, false},
      {event::Connected{"https://a:443", "HTTP/2"}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].first.index(), i);
    EXPECT_EQ(is_terminal(cases[i].first), cases[i].second) << i;
  }
}

TEST(EventChannel, WaitForTheCloseEndsWhenTheLastSenderGoes) {
  auto ch = EventChannel::make();
  EventSender second = ch.sender;
  ch.sender.release();
  // A sender is left: the wait runs out, and an event does not end it either.
  ASSERT_TRUE(second.send(event::Progress{1, 2}));
  ch.receiver.wait_closed_for(std::chrono::milliseconds(1));
  // The release on another thread ends a wait far longer than the test's time limit.
  std::thread releaser([&] { second.release(); });
  ch.receiver.wait_closed_for(std::chrono::hours(2));
  releaser.join();
  EngineEvent e;
  EXPECT_EQ(ch.receiver.try_recv(e), Status::Received);
  EXPECT_EQ(ch.receiver.try_recv(e), Status::Closed);
}

TEST(EventChannel, EmptyWhileSenderLivesThenClosedAfterRemainingEvents) {
  auto ch = EventChannel::make();
  EngineEvent e;
  EXPECT_EQ(ch.receiver.try_recv(e), Status::Empty);

  ASSERT_TRUE(ch.sender.send(event::FileStarted{"data/a.pak"}));
  ASSERT_TRUE(ch.sender.send(event::Finished{}));
  ch.sender.release();

  // Closed only after what was queued has been taken, in order.
  ASSERT_EQ(ch.receiver.try_recv(e), Status::Received);
  EXPECT_EQ(e, EngineEvent(event::FileStarted{"data/a.pak"}));
  ASSERT_EQ(ch.receiver.try_recv(e), Status::Received);
  EXPECT_EQ(e, EngineEvent(event::Finished{}));
  EXPECT_EQ(ch.receiver.try_recv(e), Status::Closed);
  EXPECT_EQ(ch.receiver.try_recv(e), Status::Closed);  // stays closed
}

TEST(EventChannel, ClosesOnlyWhenEveryCopyIsGone) {
  auto ch = EventChannel::make();
  EventSender copy = ch.sender;
  EventSender moved = std::move(copy);  // a move hands over, it does not add a sender
  ch.sender.release();
  EngineEvent e;
  EXPECT_EQ(ch.receiver.try_recv(e), Status::Empty);
  {
    EventSender assigned;
    assigned = moved;  // copy-assigned: two handles now
    moved.release();
    EXPECT_EQ(ch.receiver.try_recv(e), Status::Empty);
  }
  EXPECT_EQ(ch.receiver.try_recv(e), Status::Closed);
}

TEST(EventChannel, SendAfterReceiverDroppedFailsQuietly) {
  auto ch = EventChannel::make();
  ASSERT_TRUE(ch.sender.send(event::Progress{1, 10}));
  { EventReceiver gone = std::move(ch.receiver); }
  EXPECT_FALSE(ch.sender.send(event::Progress{2, 10}));
  EXPECT_FALSE(ch.sender.send(event::Cancelled{}));
  // A default handle belongs to no channel.
  EXPECT_FALSE(EventSender().send(event::Finished{}));
  EngineEvent e;
  EXPECT_EQ(EventReceiver().try_recv(e), Status::Closed);
}

TEST(EventChannel, ManyProducersEachInOrderAndClosedWhenAllDone) {
  constexpr int PRODUCERS = 4;
  constexpr uint64_t PER_PRODUCER = 20000;
  auto ch = EventChannel::make();
  std::vector<std::thread> threads;
  for (int p = 0; p < PRODUCERS; ++p) {
    threads.emplace_back([tx = ch.sender, p]() mutable {
      for (uint64_t i = 0; i < PER_PRODUCER; ++i) tx.send(event::Progress{i, static_cast<uint64_t>(p)});
      tx.send(event::FileStarted{"end " + std::to_string(p)});
    });
  }
  ch.sender.release();

  // Receive concurrently with the producers until the channel closes.
  std::map<uint64_t, uint64_t> next;  // producer -> next expected sequence number
  int ends = 0;
  EngineEvent e;
  for (;;) {
    Status s = ch.receiver.try_recv(e);
    if (s == Status::Closed) break;
    if (s == Status::Empty) {
      std::this_thread::yield();
      continue;
    }
    if (auto* pr = std::get_if<event::Progress>(&e)) {
      ASSERT_EQ(pr->done_bytes, next[pr->total_bytes]) << "producer " << pr->total_bytes;
      ++next[pr->total_bytes];
    } else {
      ++ends;
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ends, PRODUCERS);
  ASSERT_EQ(next.size(), static_cast<size_t>(PRODUCERS));
  for (auto& [p, n] : next) EXPECT_EQ(n, PER_PRODUCER) << "producer " << p;
}

TEST(EventChannel, ReceiverMoveKeepsQueueAndDropsTheOldOne) {
  auto a = EventChannel::make();
  auto b = EventChannel::make();
  a.sender.send(event::Workers{1, 2});
  EventReceiver rx = std::move(a.receiver);
  rx = std::move(b.receiver);  // the receiver of channel a is dropped here
  EXPECT_FALSE(a.sender.send(event::Workers{3, 4}));
  EXPECT_TRUE(b.sender.send(event::Workers{5, 6}));
  b.sender.release();
  Status last;
  auto got = drain(rx, &last);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], EngineEvent(event::Workers{5, 6}));
  EXPECT_EQ(last, Status::Closed);
}

TEST(EngineControls, CopiesShareOneFreshPair) {
  EngineControls window;
  EngineControls worker = window;
  EXPECT_FALSE(worker.is_paused());
  EXPECT_FALSE(worker.is_cancelled());
  window.pause();
  EXPECT_TRUE(worker.is_paused());
  window.resume();
  EXPECT_FALSE(worker.is_paused());
  worker.cancel();
  EXPECT_TRUE(window.is_cancelled());
  // A new pair is independent of the old one.
  EngineControls next_run;
  EXPECT_FALSE(next_run.is_cancelled());
}

}  // namespace
}  // namespace tavlo
