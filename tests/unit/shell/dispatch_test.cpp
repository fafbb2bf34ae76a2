// The dispatch of an admitted call: which receiver gets it, the not-found
// answers when it comes back, and the failure answer when a receiver throws
// after it has taken the call.

#include "platform/shell/channel.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace panelwright;
namespace channel = panelwright::shell::channel;

using Sets = std::map<std::string, std::shared_ptr<ipc::Plugin>, std::less<>>;

// A set whose one command "take" keeps the call and then does what `after` says.
class TakingSet final : public ipc::Plugin {
 public:
  explicit TakingSet(std::function<void(ipc::InvokeRequest&)> after) : after_(std::move(after)) {}
  std::string name() const override { return "taker"; }
  ipc::Unclaimed handle(std::string_view command, ipc::InvokeRequest request) override {
    commands.emplace_back(command);
    if (command != "take") return request;
    auto kept = std::move(request);
    after_(kept);
    return ipc::kTaken;
  }
  std::vector<std::string> commands;

 private:
  std::function<void(ipc::InvokeRequest&)> after_;
};

// Every answer one call received, as "ok TEXT" / "error TEXT".
struct Answers {
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
  ipc::InvokeRequest request(std::string command) const {
    ipc::InvokeRequest r;
    r.command = std::move(command);
    r.responder = ipc::Responder([seen = seen](ipc::Answer a) { seen->push_back((a.ok ? "ok " : "error ") + a.json); });
    return r;
  }
};

std::string error(std::string_view text) { return "error " + json::quoted(text); }

struct NotStd {};

TEST(Dispatch, AReceiverThatThrowsAfterTakingTheCallAnswersTheFailure) {
  struct Case {
    std::string name;
    std::function<void()> fault;
    std::string answer;
  };
  const Case cases[] = {
      {"std::exception", [] { throw std::runtime_error("the disk is gone"); },
       error("the command failed: the disk is gone")},
      {"any other exception", [] { throw NotStd{}; }, error("the command failed")},
  };
  for (const auto& c : cases) {
    Answers set_answers;
    Sets sets{{"taker", std::make_shared<TakingSet>([&](ipc::InvokeRequest&) { c.fault(); })}};
    channel::dispatch(sets, {}, set_answers.request("plugin:taker|take"));
    EXPECT_EQ(*set_answers.seen, std::vector<std::string>{c.answer}) << "set, " << c.name;

    Answers handler_answers;
    std::optional<ipc::InvokeRequest> taken;
    channel::dispatch(
        {},
        [&](ipc::InvokeRequest request) -> ipc::Unclaimed {
          taken = std::move(request);
          taken.reset();
          c.fault();
          return ipc::kTaken;
        },
        handler_answers.request("add_plate_command"));
    EXPECT_EQ(*handler_answers.seen, std::vector<std::string>{c.answer}) << "handler, " << c.name;
  }

  // An answer given before the throw stands.
  Answers answered;
  Sets sets{{"taker", std::make_shared<TakingSet>([](ipc::InvokeRequest& r) {
               r.responder.resolve("1");
               throw std::runtime_error("late");
             })}};
  channel::dispatch(sets, {}, answered.request("plugin:taker|take"));
  EXPECT_EQ(*answered.seen, std::vector<std::string>{"ok 1"});
}

TEST(Dispatch, CallsThatComeBackAreAnsweredAsNotFound) {
  auto set = std::make_shared<TakingSet>([](ipc::InvokeRequest& r) { r.responder.resolve("\"taken\""); });
  const Sets sets{{"taker", set}};
  const shell::InvokeHandler declines = [](ipc::InvokeRequest request) -> ipc::Unclaimed { return request; };
  struct Case {
    std::string command;
    bool with_handler;
    std::string answer;
  };
  const Case cases[] = {
      {"plugin:taker|take", true, "ok \"taken\""},
      {"plugin:taker|take|more", true, "ok \"taken\""},
      {"plugin:taker|nope", true, error("Command nope not found")},
      {"plugin:taker", true, error("Command  not found")},
      {"plugin:absent|take", true, error("plugin absent not found")},
      {"plugin:|take", true, error("plugin  not found")},
      {"get_plates_command", true, error("Command get_plates_command not found")},
      {"get_plates_command", false, error("Command get_plates_command not found")},
      {"plugin-taker|take", true, error("Command plugin-taker|take not found")},
  };
  for (const auto& c : cases) {
    Answers answers;
    channel::dispatch(sets, c.with_handler ? declines : shell::InvokeHandler{}, answers.request(c.command));
    EXPECT_EQ(*answers.seen, std::vector<std::string>{c.answer}) << c.command;
  }
  EXPECT_EQ(set->commands, (std::vector<std::string>{"take", "take", "nope", ""}));
}

}  // namespace
