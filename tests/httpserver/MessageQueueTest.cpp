// The bound of a message queue: what its reader holds counts until it asks
// for more.
#include "httpserver/MessageQueue.h"

#include <gtest/gtest.h>

#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>

#include <string>
#include <vector>

namespace quillmere::http {
namespace {

struct BoundQueue {
  std::vector<std::size_t> released;  // outlives the queue, which reports to it
  int roomCalls = 0;
  MessageQueue<std::string> queue;
  asio::io_context io;

  explicit BoundQueue(MessageQueue<std::string>::Bound bound) {
    queue.setBound(bound, [](const std::string& s) { return s.size(); },
                   [this](std::size_t bytes) { released.push_back(bytes); });
  }
  bool hasRoom(std::size_t bytes) {
    return queue.hasRoom(bytes, [this] { ++roomCalls; });
  }
  // (Only when something is queued or the queue has ended: a waiting read
  // would keep io running.)
  std::optional<std::string> take() {
    std::optional<std::string> got;
    queue.asyncNext(asio::bind_executor(io, [&](std::optional<std::string> value) { got = std::move(value); }));
    io.restart();
    io.run();
    return got;
  }
  std::vector<std::string> takeBatch() {
    std::vector<std::string> got;
    queue.asyncNextBatch(asio::bind_executor(io, [&](std::vector<std::string> values) { got = std::move(values); }));
    io.restart();
    io.run();
    return got;
  }
};

TEST(MessageQueueTest, ValuesCountUntilTheReaderAsksForMore) {
  BoundQueue q({.values = 2, .bytes = 10});
  ASSERT_TRUE(q.hasRoom(4));
  q.queue.push("aaaa");
  ASSERT_TRUE(q.hasRoom(4));
  q.queue.push("bbbb");
  EXPECT_FALSE(q.hasRoom(1)) << "two values";
  EXPECT_EQ(q.take(), "aaaa");
  EXPECT_FALSE(q.hasRoom(1)) << "the reader still holds the first";
  EXPECT_EQ(q.roomCalls, 0);
  EXPECT_EQ(q.take(), "bbbb");
  EXPECT_EQ(q.released, std::vector<std::size_t>{4});
  EXPECT_EQ(q.roomCalls, 1);
  EXPECT_TRUE(q.hasRoom(6));
  EXPECT_FALSE(q.hasRoom(7)) << "4 held + 7 passes 10 bytes";
  q.queue.finish();
  EXPECT_EQ(q.roomCalls, 2) << "the end wakes a waiting producer";
  EXPECT_EQ(q.take(), std::nullopt);
  EXPECT_EQ(q.released, (std::vector<std::size_t>{4, 4}));
}

TEST(MessageQueueTest, ABatchIsEverythingQueuedAndIsReleasedTogetherWhenTheReaderAsksForMore) {
  BoundQueue q({.values = 3, .bytes = 100});
  q.queue.push("aa");
  q.queue.push("bbb");
  q.queue.push("c");
  EXPECT_EQ(q.takeBatch(), (std::vector<std::string>{"aa", "bbb", "c"}));
  EXPECT_FALSE(q.hasRoom(1)) << "the reader still holds all three";
  EXPECT_TRUE(q.released.empty());
  q.queue.push("d");  // pushed regardless, as the server does with a close message
  EXPECT_EQ(q.take(), "d");
  EXPECT_EQ(q.released, std::vector<std::size_t>{6}) << "one release for the whole batch";
  EXPECT_EQ(q.roomCalls, 1);
  q.queue.finish();
  EXPECT_EQ(q.takeBatch(), std::vector<std::string>{}) << "the end";
  EXPECT_EQ(q.released, (std::vector<std::size_t>{6, 1}));
}

TEST(MessageQueueTest, AValueLargerThanTheByteBoundGoesWhenNothingIsHeld) {
  BoundQueue q({.values = 4, .bytes = 3});
  EXPECT_TRUE(q.hasRoom(8));
  q.queue.push("12345678");
  EXPECT_FALSE(q.hasRoom(1));
  EXPECT_EQ(q.take(), "12345678");
  EXPECT_FALSE(q.hasRoom(1));
}

TEST(MessageQueueTest, AQueueThatGoesAwayReleasesWhatItHeld) {
  std::vector<std::size_t> released;
  {
    MessageQueue<std::string> queue;
    queue.setBound({.values = 4, .bytes = 100}, [](const std::string& s) { return s.size(); },
                   [&](std::size_t bytes) { released.push_back(bytes); });
    queue.push("abc");
    queue.push("de");
  }
  EXPECT_EQ(released, std::vector<std::size_t>{5});
}

}  // namespace
}  // namespace quillmere::http
