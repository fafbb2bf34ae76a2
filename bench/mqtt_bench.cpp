// 10,000 QoS 0 messages from a local mosquitto broker, received at the same
// time by the MQTT plugin (each one written as its page event) and by
// mosquitto_sub; each side's message rate from its first to its last message,
// and the ratio, over five rounds (medians).

#include "src/plugins/commands.hpp"
#include "tests/support/mosquitto.hpp"
#include "tests/support/plugin_page.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>

namespace {

using namespace panelwright;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kMessages = 10000;
constexpr int kRounds = 5;

struct Counter {
  std::atomic<int> n{0};
  Clock::time_point first, last;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  testing::Mosquitto broker("mqtt-bench", false);
  const std::string port = std::to_string(broker.plain_port());
  const auto lines = broker.dir() / "messages.txt";
  {
    std::ofstream out(lines);
    for (int i = 0; i < kMessages; ++i) {
      char line[80];
      std::snprintf(line, sizeof line, "{\"plate\":\"kitchen\",\"page\":%d,\"obj\":\"btn%05d\",\"val\":1}", i % 12, i);
      out << line << "\n";
    }
  }

  std::vector<double> ours_rates, sub_rates, ratios;
  for (int round = 0; round < kRounds; ++round) {
    auto counter = std::make_shared<Counter>();
    auto bridge = std::make_shared<mqtt::Bridge>();
    auto plugin = make_mqtt_plugin(bridge);

    // The plugin's events go to a sink that only counts them, as the shell's
    // would hand them on to the page.
    ipc::InvokeRequest connect;
    connect.payload = json::Value{{"id", "bench"}, {"uri", "mqtt://127.0.0.1:" + port + "?client_id=pw-bench"}};
    std::promise<void> connected;
    auto connected_future = connected.get_future();
    std::atomic<bool> connected_once{false};
    connect.responder = ipc::Responder([](ipc::Answer) {});
    connect.context.emit = [counter, &connected, &connected_once](std::string, std::string text) {
      if (text.find("\"message\"") != std::string::npos) {
        auto now = Clock::now();
        int n = ++counter->n;
        if (n == 1) counter->first = now;
        if (n == kMessages) counter->last = now;
      } else if (text.find("\"connect\"") != std::string::npos && !connected_once.exchange(true)) {
        connected.set_value();
      }
    };
    plugin->handle("connect", connect);
    if (connected_future.wait_for(10s) != std::future_status::ready) {
      std::fprintf(stderr, "the plugin did not connect\n");
      return 1;
    }
    testing::PluginPage page(plugin);
    if (testing::str(page.call("subscribe", json::Value{{"id", "bench"}, {"topic", "bench/#"}, {"qos", 0}})) !=
        testing::kNull) {
      std::fprintf(stderr, "subscribe failed\n");
      return 1;
    }

    const auto sub_out = broker.dir() / "sub.txt";
    testing::Process sub({"mosquitto_sub", "-h", "127.0.0.1", "-p", port, "-t", "bench/#", "-C",
                        std::to_string(kMessages), "-F", "%U"},
                       sub_out, broker.dir() / "sub.err");
    testing::wait_for_text(broker.log_path(), "as auto-", 10s);  // mosquitto_sub has subscribed soon after
    std::this_thread::sleep_for(300ms);

    testing::sh("mosquitto_pub -h 127.0.0.1 -p " + port + " -t bench/plate -q 0 -l < '" + lines.string() + "'");
    auto sub_status = sub.wait_exit(60s);
    for (int i = 0; i < 6000 && counter->n.load() < kMessages; ++i) std::this_thread::sleep_for(10ms);
    if (!sub_status || counter->n.load() < kMessages) {
      std::fprintf(stderr, "round %d: plugin received %d, mosquitto_sub %s\n", round, counter->n.load(),
                   sub_status ? "finished" : "did not finish");
      return 1;
    }

    // mosquitto_sub's own receive times, one line per message ("seconds.nanoseconds").
    std::istringstream in(testing::read_text(sub_out));
    std::vector<double> stamps;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) stamps.push_back(std::stod(line));
    }
    const double sub_seconds = stamps.back() - stamps.front();
    const double our_seconds = std::chrono::duration<double>(counter->last - counter->first).count();
    const double ours = (kMessages - 1) / our_seconds;
    const double theirs = (kMessages - 1) / sub_seconds;
    ours_rates.push_back(ours);
    sub_rates.push_back(theirs);
    ratios.push_back(ours / theirs);
    page.call("disconnect", json::Value{{"id", "bench"}});
  }

  std::printf("10,000 QoS 0 messages, %d rounds (medians)\n", kRounds);
  std::printf("  plugin events   %10.0f msg/s\n", median(ours_rates));
  std::printf("  mosquitto_sub   %10.0f msg/s\n", median(sub_rates));
  std::printf("  ratio plugin/mosquitto_sub: %.2f (target >= 0.5)\n", median(ratios));
  return 0;
}
