// QoS 0 messages from a local mosquitto broker, counted where they are used:
// at the listener of a page in the real shell under Xvfb (MQTT plugin, event
// queue, web view) and by mosquitto_sub, both subscribed to the same topic and
// fed by the same publisher run. The publisher writes every PUBLISH packet in
// one go on a raw socket, so the broker, not the publisher, sets the pace.
// Each side's rate from its first to its last message, and their ratio, over
// several rounds (medians). Every wait is bounded.
//
// The driver (no arguments) runs the broker and this program in "page" mode,
// one page process per round.

#include "platform/shell/shell.hpp"
#include "src/config/app_context.hpp"
#include "src/context_thread.hpp"
#include "src/plugins/commands.hpp"
#include "tests/support/gui/gui_harness.hpp"
#include "tests/support/mosquitto.hpp"

#include <glib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>

namespace panelwright::config {
// Nothing may leave the machine.
std::string_view designer_url() { return "https://localhost:1/"; }
}  // namespace panelwright::config

namespace {

using namespace panelwright;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kMessages = 10000;
constexpr int kRounds = 5;
constexpr const char* kTopic = "bench/plate";

std::string message(int i) {
  char line[80];
  std::snprintf(line, sizeof line, "{\"plate\":\"kitchen\",\"page\":%d,\"obj\":\"btn%05d\",\"val\":1}", i % 12, i);
  return line;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- the page side ----

// Connects, subscribes, says so, then counts the messages that reach its
// listener and reports the count and the time from the first to the last.
std::string page_script(const std::string& port) {
  return R"JS((async () => {
  if (window.top !== window) return;
  await new Promise((r) => addEventListener('load', r));
  const api = window.__PANELWRIGHT__;
  const invoke = api.core.invoke;
  const expected = )JS" +
         std::to_string(kMessages) + R"JS(;
  let count = 0, first = 0, last = 0, reported = false;
  const report = () => {
    if (reported) return;
    reported = true;
    invoke('bench_report', { count, ms: last - first });
  };
  let connected;
  const isConnected = new Promise((r) => { connected = r; });
  await api.event.listen('plugin://mqtt', (e) => {
    const event = e.payload.event;
    if (event.connect) connected();
    if (!event.message) return;
    const now = performance.now();
    if (count === 0) first = now;
    last = now;
    count += 1;
    if (count === expected) report();
  });
  await invoke('plugin:mqtt|connect', { id: 'bench', uri: 'mqtt://127.0.0.1:)JS" +
         port + R"JS(?client_id=pw-bench-page' });
  await isConnected;
  await invoke('plugin:mqtt|subscribe', { id: 'bench', topic: 'bench/#', qos: 0 });
  await invoke('bench_ready', {});
  setTimeout(report, 60000);
})();)JS";
}

[[noreturn]] void finish(const std::string& line) {
  std::cout << line << std::endl;
  std::fflush(nullptr);
  _exit(0);
}

int page_mode(const std::string& port) {
  static const std::string script = page_script(port);
  std::optional<std::expected<config::AppContext, config::ContextError>> built;
  if (!run_on_context_thread([&] { built.emplace(config::build_context()); }) || !built || !*built) return 1;
  auto context = std::move(**built);
  context.page_scripts.push_back(script);
  shell::Builder builder;
  builder.plugin(make_mqtt_plugin(std::make_shared<mqtt::Bridge>()));
  builder.invoke_handler([](ipc::InvokeRequest request) -> ipc::Unclaimed {
    if (request.command == "bench_ready") {
      std::cout << "ready" << std::endl;
      request.responder.resolve("null");
      return ipc::kTaken;
    }
    if (request.command == "bench_report") finish("report " + std::get<json::Value>(request.payload).dump());
    return request;
  });
  // Gives up after a bounded time whatever the page does.
  g_timeout_add_seconds(
      120, [](gpointer) -> gboolean { finish("error: the page did not report"); }, nullptr);
  auto status = builder.run(std::move(context));
  return status ? 0 : 1;
}

// ---- the driver ----

// A broker of the benchmark's own that logs subscriptions (stderr is written
// line by line), so the driver can see both subscribers in place, and that
// queues every message for a subscriber that falls behind (by default it drops
// QoS 0 messages past 1,000 waiting ones).
class Broker {
 public:
  Broker() : dir_(testing::fresh_dir("mqtt-bench")), port_(testing::free_port()) {
    std::ofstream(dir_ / "mosquitto.conf")
        << "per_listener_settings true\npersistence false\nlog_dest stderr\n"
        << "max_queued_messages 0\nlog_type error\nlog_type warning\nlog_type notice\nlog_type information\nlog_type "
           "subscribe\n"
        << "user root\nset_tcp_nodelay true\nlistener " << port_ << " 127.0.0.1\nallow_anonymous true\n";
    process_ = testing::Process({"mosquitto", "-c", (dir_ / "mosquitto.conf").string()}, dir_ / "out.log", log());
    if (!testing::wait_for_text(log(), " running")) throw std::runtime_error("mosquitto did not start");
  }
  ~Broker() {
    process_.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::uint16_t port() const { return port_; }
  std::filesystem::path log() const { return dir_ / "mosquitto.log"; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_;
  testing::Process process_;
};

void put_string(std::string& out, std::string_view s) {
  out += static_cast<char>(s.size() >> 8);
  out += static_cast<char>(s.size() & 0xff);
  out += s;
}

void put_packet(std::string& out, unsigned char type, const std::string& body) {
  out += static_cast<char>(type);
  std::size_t n = body.size();
  do {
    unsigned char byte = n % 128;
    n /= 128;
    if (n) byte |= 0x80;
    out += static_cast<char>(byte);
  } while (n);
  out += body;
}

// Writes all of `bytes` before `deadline`; false when the socket fails or the
// deadline passes.
bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One MQTT 3.1.1 client that connects, publishes every message at QoS 0 in
// one write and disconnects. Fails when the broker does not accept it in time.
std::expected<void, std::string> publish_all(std::uint16_t port, const std::string& packets) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::unexpected(std::string("no socket"));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::unexpected(std::string("no connect"));
  const auto deadline = Clock::now() + 30s;

  std::string body;
  put_string(body, "MQTT");
  body += '\x04';  // protocol level 3.1.1
  body += '\x02';  // clean session
  body += '\x00';
  body += '\x3c';  // keep-alive 60 s
  put_string(body, "pw-bench-pub");
  std::string connect;
  put_packet(connect, 0x10, body);
  if (!send_all(fd, connect, deadline)) return std::unexpected(std::string("CONNECT not sent"));
  unsigned char ack[4];
  std::size_t got = 0;
  while (got < sizeof ack) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::unexpected(std::string("no CONNACK"));
    auto n = ::recv(fd, ack + got, sizeof ack - got, 0);
    if (n <= 0) return std::unexpected(std::string("no CONNACK"));
    got += static_cast<std::size_t>(n);
  }
  if (ack[0] != 0x20 || ack[3] != 0) return std::unexpected(std::string("CONNACK refused"));
  if (!send_all(fd, packets, deadline)) return std::unexpected(std::string("PUBLISH not sent"));
  if (!send_all(fd, std::string("\xe0\x00", 2), deadline)) return std::unexpected(std::string("DISCONNECT not sent"));
  return {};
}

// Whether the broker log, from byte `from` on, shows a subscription to bench/#
// by `client`.
bool subscribed(const std::filesystem::path& log, std::size_t from, const std::string& client) {
  auto text = testing::read_text(log);
  std::istringstream in(text.substr(std::min(from, text.size())));
  for (std::string line; std::getline(in, line);) {
    if (line.find(" bench/#") != std::string::npos && line.find(client) != std::string::npos) return true;
  }
  return false;
}

struct Round {
  double page_rate = 0;
  double sub_rate = 0;
};

std::expected<Round, std::string> run_round(const std::string& display, Broker& broker, const std::string& packets) {
  testing::TempDir home{"pw-mqtt-bench"};
  const auto port = std::to_string(broker.port());
  const auto log_from = testing::read_text(broker.log()).size();
  auto out = home.path() / "out", err = home.path() / "err";
  auto page =
      testing::Child::spawn({"/proc/self/exe", "page", port}, testing::fresh_env(home.path(), display), out, err);
  if (!page) return std::unexpected(page.error());
  auto printed = [&](const std::string& text) { return testing::read_file(out).find(text) != std::string::npos; };
  if (!testing::wait_until([&] { return printed("ready\n") || printed("error"); }, 30s) || !printed("ready\n"))
    return std::unexpected("the page did not get ready: " + testing::read_file(out) + testing::read_file(err));

  const auto sub_out = home.path() / "sub.txt";
  testing::Process sub({"mosquitto_sub", "-h", "127.0.0.1", "-p", port, "-i", "pw-bench-sub", "-t", "bench/#", "-C",
                        std::to_string(kMessages), "-F", "%U"},
                       sub_out, home.path() / "sub.err");
  if (!testing::wait_until(
          [&] {
            return subscribed(broker.log(), log_from, "pw-bench-sub") &&
                   subscribed(broker.log(), log_from, "pw-bench-page");
          },
          10s))
    return std::unexpected(std::string("the subscribers did not subscribe in time"));

  if (auto sent = publish_all(broker.port(), packets); !sent) return std::unexpected("publisher: " + sent.error());
  auto sub_status = sub.wait_exit(60s);
  if (!sub_status) {
    auto lines = std::count(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(sub_out)),
                            std::istreambuf_iterator<char>(), '\n');
    return std::unexpected("mosquitto_sub did not receive every message in time (" + std::to_string(lines) +
                           " lines written)");
  }
  if (!testing::wait_until([&] { return printed("report "); }, 70s))
    return std::unexpected("the page did not report: " + testing::read_file(err));

  auto text = testing::read_file(out);
  auto report = json::parse(
      text.substr(text.find("report ") + 7, text.find('\n', text.find("report ")) - text.find("report ") - 7));
  if (!report) return std::unexpected("unreadable report: " + text);
  auto count = (*report)["count"].get<double>();
  if (count < kMessages) return std::unexpected("the page received " + std::to_string(count) + " messages");
  page->wait(10s);

  // mosquitto_sub's own receive times, one line per message ("seconds.nanoseconds").
  std::istringstream in(testing::read_text(sub_out));
  std::vector<double> stamps;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) stamps.push_back(std::stod(line));
  if (stamps.size() < 2) return std::unexpected(std::string("mosquitto_sub wrote no times"));
  Round r;
  r.sub_rate = (kMessages - 1) / (stamps.back() - stamps.front());
  r.page_rate = (kMessages - 1) / ((*report)["ms"].get<double>() / 1000.0);
  return r;
}

int drive() {
  testing::Xvfb xvfb;
  if (auto started = xvfb.start(); !started) {
    std::cerr << started.error() << "\n";
    return 1;
  }
  Broker broker;
  std::string packets;
  for (int i = 0; i < kMessages; ++i) {
    std::string body;
    put_string(body, kTopic);
    body += message(i);
    put_packet(packets, 0x30, body);
  }

  std::vector<double> page_rates, sub_rates, ratios;
  for (int round = 0; round < kRounds; ++round) {
    auto r = run_round(xvfb.display(), broker, packets);
    if (!r) {
      std::cerr << "round " << round << ": " << r.error() << "\n";
      return 1;
    }
    page_rates.push_back(r->page_rate);
    sub_rates.push_back(r->sub_rate);
    ratios.push_back(r->page_rate / r->sub_rate);
  }
  std::printf("%d QoS 0 messages from one publisher run, %d rounds (medians)\n", kMessages, kRounds);
  std::printf("  page listener   %10.0f msg/s\n", median(page_rates));
  std::printf("  mosquitto_sub   %10.0f msg/s\n", median(sub_rates));
  std::printf("  ratio page/mosquitto_sub: %.2f (target >= 0.8)\n", median(ratios));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "page" && argc > 2) return page_mode(argv[2]);
  return drive();
}
