// 1,000 plate API GETs with 50 in flight against a local server, through
// `api_get` and through a plain libcurl multi loop making the same requests
// (a new connection each, as `api_get` makes), side by side in one run.

#include "platform/json/json.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/services/api_services.hpp"
#include "src/services/commands.hpp"
#include "tests/support/http/env.hpp"
#include "tests/support/http/test_server.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

namespace {

using namespace panelwright;
using Clock = std::chrono::steady_clock;

constexpr int kRequests = 1000;
constexpr int kInFlight = 50;
// kRequests divides evenly by kInFlight, so 50 lanes of 20 requests make exactly 1000.
constexpr int kRounds = 5;

std::string plate_body() {
  json::Value v = json::Value::object();
  for (int i = 0; i < 40; ++i) {
    v["page" + std::to_string(i)] = {{"id", i}, {"text", "Button " + std::to_string(i)}, {"w", 120}, {"h", 40}};
  }
  // The body is built once in main and served unchanged for every request.
  return json::write(v).value();
}

// One of the 50 lanes: its share of the requests, one after another.
runtime::Task<void> lane(ApiConnectionArgs args, int count, std::atomic<int>* ok) {
  // Each lane waits for one answer before starting the next request, which caps the requests in
  // flight at the number of lanes.
  for (int i = 0; i < count; ++i) {
    json::Value answer = co_await services::api_get(args);
    // A request counts only when the status is 200 and the body holds no "error" key.
    if (answer["status"] == 200 && !answer["body"].contains("error")) ++*ok;
  }
}

double run_api_get(std::uint16_t port, int& ok_out) {
  ApiConnectionArgs args{"127.0.0.1", port, "admin", "secret", "config"};
  std::atomic<int> ok{0};
  auto start = Clock::now();
  std::vector<std::future<void>> lanes;
  for (int i = 0; i < kInFlight; ++i) {
    // Each lane runs on the runtime executor; the get calls below block until every lane has
    // finished, so the timing covers all 1000 requests.
    lanes.push_back(asio::co_spawn(runtime::executor(), lane(args, kRequests / kInFlight, &ok), asio::use_future));
  }
  for (auto& f : lanes) f.get();
  // The count is overwritten each round, so main reports only the last round's successes.
  ok_out = ok;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Returning size * count tells libcurl that every byte was taken; any other value would abort the
// transfer.
size_t collect(char* data, size_t size, size_t count, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * count);
  return size * count;
}

double run_plain_curl(std::uint16_t port, int& ok_out) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/config";
  // Only the user and password are filled in, so the header matches what api_get sends.
  const std::string auth = "Authorization: " + services::basic_auth_header({"", 0, "admin", "secret", ""});
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  CURLM* multi = curl_multi_init();
  // The vector is sized up front and never resized, so the string pointers handed to libcurl stay
  // valid.
  std::vector<std::string> bodies(kRequests);
  int started = 0, done = 0, ok = 0;
  auto add = [&] {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    // FORBID_REUSE closes each connection after its transfer, matching api_get's new connection
    // per request.
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bodies[static_cast<std::size_t>(started)]);
    // The body pointer is stored with the handle so it can be recovered when the transfer
    // completes.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &bodies[static_cast<std::size_t>(started)]);
    curl_multi_add_handle(multi, easy);
    ++started;
  };
  auto start = Clock::now();
  while (started < kInFlight) add();
  while (done < kRequests) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    // Every finished transfer is replaced by a new one until 1000 have started, which holds 50 in
    // flight.
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      long status = 0;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      char* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      auto* body = reinterpret_cast<std::string*>(priv);
      // A transfer succeeds only on a clean transport result, status 200 and a body that parses as
      // JSON.
      if (msg->data.result == CURLE_OK && status == 200 && json::parse(*body)) ++ok;
      curl_multi_remove_handle(multi, msg->easy_handle);
      curl_easy_cleanup(msg->easy_handle);
      ++done;
      if (started < kRequests) add();
    }
    // This waits up to 1000 ms for socket activity and is skipped once the last transfer is done.
    if (done < kRequests) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  ok_out = ok;
  return ms;
}

}  // namespace

int main() {
  testing::clear_proxy_environment();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string body = plate_body();
  testing::TestServer server([&](const testing::Received&) { return testing::Reply::json(200, body); });

  std::vector<double> ours, plain;
  int ours_ok = 0, plain_ok = 0;
  // The two clients alternate within each round, so drift over the run affects both alike.
  for (int round = 0; round < kRounds; ++round) {
    plain.push_back(run_plain_curl(server.port(), plain_ok));
    ours.push_back(run_api_get(server.port(), ours_ok));
  }
  std::sort(ours.begin(), ours.end());
  std::sort(plain.begin(), plain.end());
  // With 5 sorted rounds, index 2 is the median.
  const double o = ours[kRounds / 2], p = plain[kRounds / 2];
  std::printf("%d GETs of a %zu-byte JSON body, %d in flight, median of %d rounds\n", kRequests, body.size(), kInFlight,
              kRounds);
  std::printf("  api_get:            %8.1f ms  (%d/%d answered 200 with JSON)\n", o, ours_ok, kRequests);
  std::printf("  plain libcurl multi: %7.1f ms  (%d/%d answered 200 with JSON)\n", p, plain_ok, kRequests);
  std::printf("  ratio api_get / libcurl: %.2f\n", o / p);
  // The exit code is nonzero when any request in the last round failed on either side.
  return ours_ok == kRequests && plain_ok == kRequests ? 0 : 1;
}
