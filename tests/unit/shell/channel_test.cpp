// The invoke channel's protocol without a window: which messages are taken,
// and the event queue's bound.

#include "platform/shell/channel.hpp"
#include "tests/support/capture.hpp"

#include <gtest/gtest.h>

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

  // Taken events count until they are released; then there is room again, and
  // the dropped count is reported on standard error.
  queue.push({"still full", "3", std::nullopt});
  EXPECT_EQ(drains, 1);
  queue.release(channel::event_cost("e", payload));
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

}  // namespace
