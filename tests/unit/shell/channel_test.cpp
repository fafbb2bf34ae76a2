// The invoke channel's protocol without a window: which messages are taken,
// the event queue's bound, and the event memory's charges.

#include "platform/shell/channel.hpp"
#include "tests/support/capture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace panelwright;
namespace channel = panelwright::shell::channel;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

std::string message(std::string_view body, std::string_view key = kKey, std::string_view command = "\"greet\"",
                    std::string_view head = "1panelwright://localhost/index.html") {
  return std::string(head) + "\n" + std::string(key) + "\n" + std::string(command) + "\n" + std::string(body);
}

TEST(Channel, ReadsTheCallsThePageApiWrites) {
  auto call = channel::read_call(message(R"(a{"name":"Ada"})"), kKey);
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->top_frame);
  EXPECT_EQ(call->url, "panelwright://localhost/index.html");
  EXPECT_EQ(call->command, "greet");
  EXPECT_EQ(std::get<json::Value>(call->payload), json::Value({{"name", "Ada"}}));
  EXPECT_FALSE(call->unreadable);

  auto bytes = channel::read_call(message("bAAH/", kKey, "\"b\\nc\"", "0https://d.example/x?a=b#c"), kKey);
  ASSERT_TRUE(bytes);
  EXPECT_FALSE(bytes->top_frame);
  EXPECT_EQ(bytes->url, "https://d.example/x?a=b#c");
  EXPECT_EQ(bytes->command, "b\nc");
  EXPECT_EQ(std::get<json::Bytes>(bytes->payload), (json::Bytes{0, 1, 255}));

  const std::string too_deep = "the arguments of command `greet` nest deeper than 512 levels";
  EXPECT_EQ(channel::read_call(message("d"), kKey)->unreadable, too_deep);
  EXPECT_EQ(channel::read_call(message("a" + std::string(513, '[') + std::string(513, ']')), kKey)->unreadable,
            too_deep);
  EXPECT_FALSE(channel::read_call(message("a" + std::string(512, '[') + std::string(512, ']')), kKey)->unreadable);
}

TEST(Channel, DropsMalformedMessagesAndOtherKeys) {
  const std::string cases[] = {
      "",
      message("a{}", "0123456789abcdef0123456789abcdeF"),
      message("a{}", ""),
      message("a{}", std::string(kKey) + "0"),
      message("a{}", kKey, "greet"),
      message("a{}", kKey, "5"),
      message("a{}", kKey, "[\"greet\"]"),
      message("a{\"name\":"),
      message("a"),
      message(""),
      message("b!!"),
      message("x{}"),
      message("dd"),
      // Broken before the depth shows: not a call at all.
      message("a[[}" + std::string(600, '[')),
      message("a[\"" + std::string(600, '[')),
      message("a{}", kKey, "\"greet\"", "2panelwright://localhost/"),
      message("a{}", kKey, "\"greet\"", "panelwright://localhost/"),
      "1panelwright://localhost/\n" + std::string(kKey),
  };
  for (const auto& text : cases) EXPECT_FALSE(channel::read_call(text, kKey)) << text;
}

TEST(Channel, EventBatchesCarryNamesAndPayloads) {
  std::string batch;
  EXPECT_TRUE(channel::append_event(batch, "a", R"({"s":"x\ny"})"));
  EXPECT_TRUE(channel::append_event(batch, "plugin://mqtt", "[1,\"\xe2\x98\x83\"]"));
  EXPECT_EQ(batch, "a\x1e{\"s\":\"x\\ny\"}\x1eplugin://mqtt\x1e[1,\"\xe2\x98\x83\"]");
  // Neither the separator nor broken UTF-8 can be carried; the batch stays as it was.
  EXPECT_FALSE(channel::append_event(batch, "b", "\"\x1e\""));
  EXPECT_FALSE(channel::append_event(batch, "b", "\"\xff\""));
  EXPECT_FALSE(channel::append_event(batch, "b\x1e", "1"));
  EXPECT_EQ(batch, "a\x1e{\"s\":\"x\\ny\"}\x1eplugin://mqtt\x1e[1,\"\xe2\x98\x83\"]");
}

TEST(Channel, EventQueueHoldsABoundedBacklogInOrder) {
  int drains = 0;
  channel::EventQueue queue([&] { ++drains; });
  // Four of these fill the queue exactly.
  const std::string payload(channel::kMaxPendingEventBytes / 4 - channel::event_cost("e", ""), '1');
  ASSERT_EQ(channel::event_cost("e", payload) * 4, channel::kMaxPendingEventBytes);
  for (int i = 0; i < 5; ++i) queue.push({"e", payload, std::nullopt});
  queue.push({"late", "2", std::nullopt});
  EXPECT_EQ(drains, 1) << "one drain for everything ready before it runs";

  // Past the bound new events are dropped; the queue keeps the oldest, in order.
  auto taken = queue.take();
  ASSERT_EQ(taken.size(), 4u);
  for (const auto& e : taken) EXPECT_EQ(e.name, "e");

  // Taken events count until they are gone; then there is room again, and
  // the dropped count is reported on standard error.
  queue.push({"still full", "3", std::nullopt});
  EXPECT_EQ(drains, 1);
  taken.pop_front();
  auto warned = panelwright::testing::capture_stderr();
  queue.push({"after", "4", std::string("main")});
  EXPECT_EQ(warned.finish(), "3 events were dropped: more than 64 MiB of events were waiting for the page\n");
  EXPECT_EQ(drains, 2);
  taken = queue.take();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].name, "after");
  EXPECT_EQ(taken[0].target, "main");

  queue.close();
  queue.push({"closed", "5", std::nullopt});
  EXPECT_TRUE(queue.take().empty());
}

// Every way an event leaves gives its memory back: the budget holds the two
// events' cost while they wait, and nothing after each of these.
TEST(Channel, EventMemoryIsGivenBackHoweverEventsLeave) {
  const std::size_t a = channel::event_cost("a", "1"), b = channel::event_cost("b", "22");
  struct Case {
    const char* how;
    // Gets the queue with the two events pushed and the batches of two windows.
    std::function<void(channel::EventQueue&, channel::EventBatch (&)[2])> leave;
  };
  const Case cases[] = {
      {"delivered at once",
       [](auto& queue, auto& windows) {
         for (auto& e : queue.take()) windows[0].add(e.name, e.payload, std::move(e.charge));
         EXPECT_EQ(windows[0].take(), "a\u001e1\u001eb\u001e22");
       }},
      {"held while a batch is on its way, then delivered",
       [&](auto& queue, auto& windows) {
         auto events = queue.take();
         windows[0].add(events[0].name, events[0].payload, std::move(events[0].charge));
         EXPECT_EQ(windows[0].take(), "a\u001e1");
         windows[0].add(events[1].name, events[1].payload, std::move(events[1].charge));
         events.clear();
         EXPECT_EQ(queue.held(), b) << "the waiting event is still charged";
         EXPECT_EQ(windows[0].take(), "b\u001e22");
       }},
      {"copied to two windows",
       [&](auto& queue, auto& windows) {
         for (auto& e : queue.take()) {
           windows[0].add(e.name, e.payload, e.charge.duplicate());
           windows[1].add(e.name, e.payload, std::move(e.charge));
         }
         EXPECT_EQ(queue.held(), 2 * (a + b));
         windows[0].take();
         EXPECT_EQ(queue.held(), a + b);
         windows[1].take();
       }},
      {"listened to by no window", [](auto& queue, auto&) { queue.take(); }},
      {"unreadable for the page",
       [&](auto& queue, auto& windows) {
         queue.push({"c", "\"\xff\"", std::nullopt});
         for (auto& e : queue.take()) windows[0].add(e.name, e.payload, std::move(e.charge));
         EXPECT_EQ(queue.held(), a + b) << "the unreadable event gives its charge back at once";
         EXPECT_EQ(windows[0].take(), "a\u001e1\u001eb\u001e22");
       }},
      {"forgotten when the page navigates",
       [](auto& queue, auto& windows) {
         for (auto& e : queue.take()) windows[0].add(e.name, e.payload, std::move(e.charge));
         windows[0].clear();
         EXPECT_TRUE(windows[0].empty());
       }},
      {"waiting when the window closes",
       [](auto& queue, auto&) {
         channel::EventBatch closing;
         for (auto& e : queue.take()) closing.add(e.name, e.payload, std::move(e.charge));
       }},
      {"waiting in the queue when it closes", [](auto& queue, auto&) { queue.close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    channel::EventQueue queue([] {});
    channel::EventBatch windows[2];
    queue.push({"a", "1", std::nullopt});
    queue.push({"b", "22", std::nullopt});
    EXPECT_EQ(queue.held(), a + b);
    c.leave(queue, windows);
    EXPECT_EQ(queue.held(), 0u);
  }
}

// Refused at the bound: the refused event holds nothing, and whatever the
// admitted ones took is given back once they are gone.
TEST(Channel, EventMemoryRefusedAtTheBoundHoldsNothing) {
  channel::EventQueue queue([] {});
  const std::string payload(channel::kMaxPendingEventBytes / 2 - channel::event_cost("e", ""), '1');
  for (int i = 0; i < 2; ++i) queue.push({"e", payload, std::nullopt});
  queue.push({"refused", "1", std::nullopt});
  EXPECT_EQ(queue.held(), channel::kMaxPendingEventBytes);
  {
    auto taken = queue.take();
    ASSERT_EQ(taken.size(), 2u);
    // Copies for more windows are charged past the bound: they were admitted.
    auto copy = taken[0].charge.duplicate();
    EXPECT_EQ(queue.held(), channel::kMaxPendingEventBytes * 3 / 2);
    queue.push({"refused", "2", std::nullopt});
    EXPECT_TRUE(queue.take().empty());
    // A charge that is moved over gives back what it held before.
    auto moved = std::move(taken[1].charge);
    moved = std::move(taken[0].charge);
    EXPECT_EQ(queue.held(), channel::kMaxPendingEventBytes);
  }
  EXPECT_EQ(queue.held(), 0u);
}

}  // namespace
