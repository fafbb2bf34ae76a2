/*
 * Runs HTTP GET and POST requests through libcurl's multi interface, driven by asio. Client::send
 * checks the request, then for each hop builds a HopRequest and awaits run_hop, which posts
 * Core::start onto the core's strand. libcurl's socket and timer callbacks become descriptor waits
 * and a steady timer, whose completions call curl_multi_socket_action and then collect finished
 * transfers. finish passes each transfer's HopOutcome to its type-erased handler, which posts it
 * back to the awaiting coroutine. send follows redirects itself, rewriting the method and headers,
 * and a shared_ptr to the Core is held by each pending wait.
 */
#include "platform/http/http.hpp"

#include "platform/url/url.hpp"

#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>

#include <curl/curl.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <mutex>

namespace panelwright::http {

// The last return covers a value outside the enum's named cases.
std::string_view phrase(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Builder:
      return "builder error";
    case ErrorKind::Request:
      return "error sending request";
    case ErrorKind::Redirect:
      return "error following redirect";
    case ErrorKind::Decode:
      return "error decoding response body";
    case ErrorKind::Body:
      return "request or response body error";
  }
  return "error sending request";
}

// Takes the Url by value, so only this copy has its password replaced by "***" before it is
// written into an error text.
std::string href_for_display(url::Url url) {
  if (!url.password_.empty()) url.password_ = "***";
  return url.href();
}

std::string Error::text() const {
  std::string out(phrase(kind));
  if (url) {
    out += " for url (";
    out += *url;
    out += ')';
  }
  return out;
}

// Exact comparison, first match wins. take_head_line stores names in lowercase, so callers pass
// lowercase names.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

// An error met while reading the body takes precedence over parsing. A body that does not parse
// gives a Decode error without a url.
std::expected<json::Value, Error> Response::json() const {
  if (body_error) return std::unexpected(*body_error);
  auto parsed = json::parse(body, json::kMaxInputDepth);
  if (!parsed) return std::unexpected(Error{ErrorKind::Decode, std::nullopt});
  return std::move(*parsed);
}

// Tab and every byte from 32 upward except 127 pass, so CR and LF can never end the header line
// early; bytes of 128 and above pass.
bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto b = static_cast<unsigned char>(ch);
    return b == '\t' || (b >= 32 && b != 127);
  });
}

// A name is one or more visible ASCII characters outside the separator set, e.g. "x-id" passes and
// "x id" or "a:b" fails.
bool valid_header_name(std::string_view name) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
    auto b = static_cast<unsigned char>(ch);
    return b > 32 && b < 127 && kSeparators.find(ch) == std::string_view::npos;
  });
}

namespace {

// Folds ASCII letters only; other bytes are kept as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// 300 and 304 are not counted, so send returns them as final answers.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// lower_name must already be lowercase; only the stored names are folded.
bool has_header(const std::vector<Header>& headers, std::string_view lower_name) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return lower(h.first) == lower_name; });
}

void drop_header(std::vector<Header>& headers, std::string_view lower_name) {
  std::erase_if(headers, [&](const Header& h) { return lower(h.first) == lower_name; });
}

// call_once runs curl_global_init once per process, even when clients are created from several
// threads.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one hop (one request without redirects) gave.
struct HopOutcome {
  // libcurl's result for the hop, or CURLE_OPERATION_TIMEDOUT when the idle watch ended it.
  CURLcode code = CURLE_OK;
  bool head_done = false;     // the final answer head (not a 1xx) arrived
  bool body_skipped = false;  // the transfer was ended at that head on purpose
  Response response;
};

// The awaiting coroutine's completion handler, type-erased so a transfer can
// hold it.
struct HopHandler {
  virtual ~HopHandler() = default;
  // Called once per transfer, by finish or by start's failure paths.
  virtual void complete(HopOutcome outcome) = 0;
};

template <class Handler>
struct HopHandlerOf final : HopHandler {
  explicit HopHandlerOf(Handler h) : handler(std::move(h)) {}
  // Posts instead of calling, so the coroutine resumes on its own executor rather than inside a
  // libcurl callback on the strand; without an associated executor it uses runtime::executor().
  void complete(HopOutcome outcome) override {
    auto ex = asio::get_associated_executor(handler, runtime::executor());
    asio::post(ex, [h = std::move(handler), o = std::move(outcome)]() mutable { std::move(h)(std::move(o)); });
  }
  Handler handler;
};

struct HopRequest {
  std::string method;
  std::string url;  // serialised, without fragment
  std::vector<Header> headers;
  // Sent as "Name:" lines below.
  std::vector<std::string> suppressed;  // headers libcurl would add on its own
  std::optional<std::string> body;
  // Asked at the final answer head; false ends the transfer there with body_skipped set.
  std::function<bool(std::uint16_t)> read_body_if;
};

}  // namespace

// One transfer in flight on the multi handle.
struct Transfer {
  // libcurl callbacks get raw pointers to this object, so it must stay in Core::transfers while
  // its easy handle is on the multi handle.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  // CURLOPT_POSTFIELDS points into this string without copying it, so it lives as long as the
  // transfer.
  std::optional<std::string> body;
  std::function<bool(std::uint16_t)> read_body_if;
  std::size_t max_body = kMaxBodyBytes;
  HopOutcome outcome;
  std::unique_ptr<HopHandler> handler;
  // The idle watch: when a byte last moved either way, and the byte counts
  // libcurl last reported.
  std::uint64_t id = 0;
  std::chrono::steady_clock::time_point last_move;
  curl_off_t seen_down = 0;
  curl_off_t seen_up = 0;
  std::optional<asio::steady_timer> idle_timer;

  // The easy handle is cleaned up before the header list it refers to is freed.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }
};

// The multi handle and everything that drives it. Lives on its strand: every
// libcurl call for this client and every callback runs there.
struct Client::Core : std::enable_shared_from_this<Client::Core> {
  // One per socket libcurl asked to watch. id tells it from a later Watch on a reused descriptor
  // number. reading and writing mark a pending wait, so arm never starts a second one in the same
  // direction.
  struct Watch {
    explicit Watch(asio::strand<runtime::Executor>& s, curl_socket_t fd) : descriptor(s, fd) {}
    asio::posix::stream_descriptor descriptor;
    std::uint64_t id = 0;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool reading = false;
    bool writing = false;
  };

  explicit Core(ClientOptions opts)
      : options(std::move(opts)), strand(asio::make_strand(runtime::executor())), timer(strand) {}

  // Runs once the last shared_ptr goes, so no pending wait can still reach the core.
  ~Core() { close_multi(); }

  ClientOptions options;
  asio::strand<runtime::Executor> strand;
  asio::steady_timer timer;
  CURLM* multi = nullptr;
  bool closed = false;
  std::map<curl_socket_t, std::unique_ptr<Watch>> watches;
  // Owns each Transfer, keyed by its easy handle; finish and the idle watch look transfers up
  // here.
  std::map<CURL*, std::unique_ptr<Transfer>> transfers;
  std::uint64_t next_watch_id = 1;
  std::uint64_t next_transfer_id = 1;

  // this is passed as userp without a reference count; the callbacks only run from multi calls
  // that this Core makes.
  bool open() {
    multi = curl_multi_init();
    if (!multi) return false;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Core::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Core::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    return true;
  }

  // On the strand (or when nothing else can reach the core).
  void close_multi() {
    if (closed) return;
    // Set before any handle is removed or cleaned up, so callbacks those calls trigger return
    // early and neither start waits nor call shared_from_this.
    closed = true;
    timer.cancel();
    if (multi) {
      // Handles come off the multi handle before the Transfers, and with them their easy handles,
      // are destroyed, and before the multi handle itself.
      for (auto& [easy, transfer] : transfers) curl_multi_remove_handle(multi, easy);
    }
    transfers.clear();
    if (multi) curl_multi_cleanup(multi);
    multi = nullptr;
    for (auto& [fd, watch] : watches) {
      // release gives up the descriptor without closing it, since libcurl closes its own sockets.
      watch->descriptor.release();
    }
    watches.clear();
  }

  // Socket interest from libcurl. Never calls back into libcurl. Like every
  // callback below it lets no exception through to libcurl: a failure is
  // returned as the callback's error value, which fails the transfer.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) noexcept {
    auto* core = static_cast<Core*>(userp);
    try {
      // Removal is handled even after closing, so no Watch outlives its socket.
      if (what == CURL_POLL_REMOVE) {
        core->forget(fd);
        return 0;
      }
      if (core->closed) return 0;
      auto it = core->watches.find(fd);
      if (it == core->watches.end()) {
        // A socket's first interest makes a Watch with a fresh id.
        auto watch = std::make_unique<Watch>(core->strand, fd);
        watch->id = core->next_watch_id++;
        it = core->watches.emplace(fd, std::move(watch)).first;
      }
      it->second->wanted = what;
      // Starts only the waits not already pending; a direction libcurl drops keeps its pending
      // wait, which ready then ignores.
      core->arm(fd, *it->second);
      return 0;
    } catch (...) {
      return -1;
    }
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) noexcept {
    auto* core = static_cast<Core*>(userp);
    try {
      if (core->closed) return 0;
      // Each call replaces the previous timeout; a negative value only deletes it.
      core->timer.cancel();
      if (timeout_ms < 0) return 0;
      core->timer.expires_after(std::chrono::milliseconds(timeout_ms));
      // The shared_ptr keeps the core alive until the wait completes; 0 ms fires at the next turn
      // of the strand.
      core->timer.async_wait([self = core->shared_from_this()](std::error_code ec) {
        if (ec || self->closed) return;
        // Socket CURL_SOCKET_TIMEOUT with mask 0 lets libcurl run its timeouts.
        self->act(CURL_SOCKET_TIMEOUT, 0);
      });
      return 0;
    } catch (...) {
      return -1;
    }
  }

  // libcurl closes a socket: stop watching it first so the reactor never holds
  // a number that may be reused.
  static int on_close_socket(void* userp, curl_socket_t fd) noexcept {
    try {
      static_cast<Core*>(userp)->forget(fd);
    } catch (...) {
      // The socket is closed below all the same.
    }
    // Registered as the close function, this replaces libcurl's own close, so it must close the
    // socket itself and return close's result.
    return ::close(fd);
  }

  void forget(curl_socket_t fd) {
    auto it = watches.find(fd);
    if (it == watches.end()) return;
    it->second->descriptor.release();
    watches.erase(it);
  }

  void arm(curl_socket_t fd, Watch& watch) {
    if ((watch.wanted & CURL_POLL_IN) && !watch.reading) {
      watch.reading = true;
      watch.descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                  [self = shared_from_this(), fd, id = watch.id](std::error_code ec) {
                                    self->ready(fd, id, CURL_CSELECT_IN, ec);
                                  });
    }
    if ((watch.wanted & CURL_POLL_OUT) && !watch.writing) {
      watch.writing = true;
      watch.descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                  [self = shared_from_this(), fd, id = watch.id](std::error_code ec) {
                                    self->ready(fd, id, CURL_CSELECT_OUT, ec);
                                  });
    }
  }

  Watch* find_watch(curl_socket_t fd, std::uint64_t id) {
    auto it = watches.find(fd);
    if (it == watches.end() || it->second->id != id) return nullptr;
    return it->second.get();
  }

  void ready(curl_socket_t fd, std::uint64_t id, int direction, std::error_code ec) {
    Watch* watch = find_watch(fd, id);
    if (!watch) return;  // forgotten since; a later socket may have its number
    if (direction == CURL_CSELECT_IN) {
      // Cleared before any early return, even on abort or after closing, so a later arm can start
      // this direction again.
      watch->reading = false;
    } else {
      watch->writing = false;
    }
    if (closed) return;
    // A wait cancelled by release ends this way; its socket is gone or being forgotten.
    if (ec == asio::error::operation_aborted) return;
    if (!(watch->wanted & (direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT))) return;
    // A failed wait is reported as CURL_CSELECT_ERR so libcurl finds the socket's error itself.
    act(fd, ec ? CURL_CSELECT_ERR : direction);
    // Looked up again because act may have forgotten this socket, or replaced it under the same
    // number, through on_socket or on_close_socket.
    if (Watch* again = find_watch(fd, id)) arm(fd, *again);
  }

  void act(curl_socket_t fd, int mask) {
    int running = 0;
    // The running count is not needed; finished transfers are read from the message queue.
    curl_multi_socket_action(multi, fd, mask, &running);
    collect();
  }

  void collect() {
    int queued = 0;
    // Drains every queued message; only CURLMSG_DONE ends a transfer.
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    }
  }

  // Takes a transfer off the multi handle and hands its outcome over.
  void finish(CURL* easy, CURLcode code) {
    curl_multi_remove_handle(multi, easy);
    auto node = transfers.extract(easy);
    // Empty when the transfer has already left the map.
    if (node.empty()) return;
    auto& transfer = *node.mapped();
    transfer.outcome.code = code;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // Clamped into the uint16_t range; 0 when no answer arrived.
    transfer.outcome.response.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
    auto handler = std::move(transfer.handler);
    // complete only posts, so the Transfer, and its easy handle, are destroyed when node leaves
    // scope, after removal from the multi handle.
    handler->complete(std::move(transfer.outcome));
  }

  // Ends the transfer as timed out once no byte has moved for the idle limit;
  // until then looks again whenever the limit would be reached.
  void watch_idle(Transfer& transfer) {
    // With a 30 s limit and the last byte at 10 s, the wait ends at 40 s; if a byte moved at 25 s,
    // 15 s have passed and the wait is set again, now for 55 s.
    transfer.idle_timer->expires_at(transfer.last_move + options.idle_limit);
    transfer.idle_timer->async_wait(
        [self = shared_from_this(), easy = transfer.easy, id = transfer.id](std::error_code ec) {
          if (ec || self->closed) return;
          auto it = self->transfers.find(easy);
          // Skips a transfer that already finished, or a later one at the same easy pointer.
          if (it == self->transfers.end() || it->second->id != id) return;
          if (std::chrono::steady_clock::now() - it->second->last_move >= self->options.idle_limit) {
            return self->finish(easy, CURLE_OPERATION_TIMEDOUT);
          }
          self->watch_idle(*it->second);
        });
  }

  static int on_progress(void* userp, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) noexcept {
    auto* transfer = static_cast<Transfer*>(userp);
    // Only a change in the counts restarts the idle clock; calls that report the same counts leave
    // it.
    if (down != transfer->seen_down || up != transfer->seen_up) {
      transfer->seen_down = down;
      transfer->seen_up = up;
      transfer->last_move = std::chrono::steady_clock::now();
    }
    return 0;
  }

  // One line of an answer head (or of a body's trailer). Any return other than
  // the line's length ends the transfer.
  static size_t on_header(char* data, size_t size, size_t count, void* userp) noexcept {
    const size_t n = size * count;
    auto* transfer = static_cast<Transfer*>(userp);
    // Every head line counts as movement for the idle watch.
    transfer->last_move = std::chrono::steady_clock::now();
    try {
      // 0 instead of n makes libcurl abort the transfer.
      return take_head_line(*transfer, std::string_view(data, n)) ? n : 0;
    } catch (...) {
      return 0;
    }
  }

  // False ends the transfer: at a head whose body is not wanted, or at a line
  // that cannot belong to a head.
  static bool take_head_line(Transfer& transfer, std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    auto& response = transfer.outcome.response;
    if (line.starts_with("HTTP/")) {
      // A new answer head (after a 1xx, or the next hop): start afresh.
      response.headers.clear();
      transfer.outcome.head_done = false;
      return true;
    }
    if (line.empty()) {
      // A blank line ends a head, and libcurl gives the status of the head just ended.
      long status = 0;
      curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
      // A 1xx head sets nothing and its body is never judged.
      if (status >= 200) {
        transfer.outcome.head_done = true;
        // Redirects are always read on, so send can follow their location.
        if (transfer.read_body_if && !is_redirect(status) &&
            !transfer.read_body_if(static_cast<std::uint16_t>(status))) {
          transfer.outcome.body_skipped = true;
          return false;
        }
      }
      return true;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // A folded line continues the header before it; without one, or with
      // nothing on it, the head is broken.
      const auto value = trim_blanks(line);
      if (response.headers.empty() || value.empty()) return false;
      response.headers.back().second += ' ';
      response.headers.back().second += value;
      return true;
    }
    // Lines without a colon are ignored; names are lowercased, values trimmed, and repeated names
    // kept in arrival order.
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      response.headers.emplace_back(lower(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1))));
    }
    return true;
  }

  // Keeps at most `max_body` bytes, and never reserves room beyond that.
  static size_t on_body(char* data, size_t size, size_t count, void* userp) noexcept {
    auto* transfer = static_cast<Transfer*>(userp);
    const size_t n = size * count;
    transfer->last_move = std::chrono::steady_clock::now();
    auto& body = transfer->outcome.response.body;
    // Written as a subtraction, which cannot go below zero since the body never exceeds max_body,
    // so size + n cannot overflow; with max 10, size 8 and n 3 it refuses.
    if (n > transfer->max_body - body.size()) return 0;
    try {
      if (body.size() + n > body.capacity()) {
        // Doubles capacity, capped at max_body: with max 100, size 40, capacity 40 and n 10 it
        // reserves min(100, max(50, 80)) = 80.
        body.reserve(std::min(transfer->max_body, std::max(body.size() + n, 2 * body.capacity())));
      }
      body.append(data, n);
    } catch (...) {
      return 0;
    }
    return n;
  }

  // On the strand: sets up one easy handle and adds it to the multi handle.
  void start(HopRequest hop, std::unique_ptr<HopHandler> handler) {
    auto transfer = std::make_unique<Transfer>();
    transfer->handler = std::move(handler);
    transfer->outcome.response.url = hop.url;
    transfer->read_body_if = std::move(hop.read_body_if);
    transfer->max_body = options.max_body_bytes;
    // Completes the handler at once; the Transfer is discarded when start returns.
    auto fail = [&](CURLcode code) {
      transfer->outcome.code = code;
      auto h = std::move(transfer->handler);
      h->complete(std::move(transfer->outcome));
    };
    if (closed) return fail(CURLE_FAILED_INIT);
    transfer->easy = curl_easy_init();
    if (!transfer->easy) return fail(CURLE_FAILED_INIT);
    CURL* easy = transfer->easy;
    curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    // send follows redirects itself, so it can rewrite the method and drop headers between hops.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // CONNECT answers from a proxy never reach on_header, so their status lines cannot reset the
    // response.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Core::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Core::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Core::on_close_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    if (options.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file->c_str());
    // Progress must be on for the xferinfo function, and so the idle watch, to see any counts.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Core::on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());

    // "Name;" sends an empty value; "Name:" keeps libcurl from sending its own.
    std::vector<std::string> lines;
    for (const auto& [name, value] : hop.headers) lines.push_back(name + (value.empty() ? ";" : ": " + value));
    for (const auto& name : hop.suppressed) lines.push_back(name + ":");
    for (const auto& line : lines) {
      curl_slist* grown = curl_slist_append(transfer->header_list, line.c_str());
      // The list built so far stays in header_list and ~Transfer frees it.
      if (!grown) return fail(CURLE_OUT_OF_MEMORY);
      transfer->header_list = grown;
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_list);

    if (hop.method == "POST") {
      transfer->body = std::move(hop.body);
      // A POST without a body sends an empty one; the size is set explicitly, so libcurl does not
      // measure the data itself.
      if (!transfer->body) transfer->body.emplace();
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->body->data());
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }

    // The idle limit counts from here: connecting (name, TCP, TLS) may take
    // it whole, and after that every byte that moves starts it afresh.
    transfer->id = next_transfer_id++;
    transfer->last_move = std::chrono::steady_clock::now();
    transfer->idle_timer.emplace(strand);

    // Kept because the unique_ptr moves into the map on the next line.
    auto* raw = transfer.get();
    transfers.emplace(easy, std::move(transfer));
    // On failure the node is taken back out and destroyed at return, after the handler has been
    // moved out and completed.
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      auto node = transfers.extract(easy);
      node.mapped()->outcome.code = CURLE_FAILED_INIT;
      auto h = std::move(raw->handler);
      h->complete(std::move(raw->outcome));
      return;
    }
    // The idle watch starts only once the handle is on the multi handle.
    watch_idle(*raw);
  }
};

namespace {

// Sends one hop on `core` and resumes the awaiting coroutine with its outcome.
runtime::Task<HopOutcome> run_hop(std::shared_ptr<Client::Core> core, HopRequest hop) {
  // The handler is wrapped and posted to the strand because start must run there; the coroutine
  // resumes when complete posts the outcome.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(HopOutcome)>(
      [](auto handler, std::shared_ptr<Client::Core> core, HopRequest hop) {
        using H = decltype(handler);
        auto erased = std::make_unique<HopHandlerOf<H>>(std::move(handler));
        auto& strand = core->strand;
        asio::post(strand, [core = std::move(core), hop = std::move(hop), erased = std::move(erased)]() mutable {
          core->start(std::move(hop), std::move(erased));
        });
      },
      asio::use_awaitable, std::move(core), std::move(hop));
}

bool is_http(const url::Url& u) { return u.scheme() == "http" || u.scheme() == "https"; }

std::string without_fragment(url::Url u) {
  u.fragment_.reset();
  return u.href();
}

// Compares effective ports through port_or_default, not the written port text.
bool same_origin(const url::Url& a, const url::Url& b) {
  return a.scheme() == b.scheme() && a.hostname() == b.hostname() && a.port_or_default() == b.port_or_default();
}

// followed counts from 0, so ten redirects are followed and an eleventh fails.
constexpr int kMaxRedirects = 10;

}  // namespace

std::expected<Client, Error> Client::create(ClientOptions options) {
  // Global libcurl setup must come before any handle is made.
  global_init();
  auto core = std::make_shared<Core>(std::move(options));
  if (!core->open()) return std::unexpected(Error{ErrorKind::Builder, std::nullopt});
  return Client(std::move(core));
}

Client::Client(std::shared_ptr<Core> core) : core_(std::move(core)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    // The old core goes into a local Client, so its destructor posts the closing of that core.
    Client dropped(std::move(*this));
    core_ = std::move(other.core_);
  }
  return *this;
}

Client::~Client() {
  if (!core_) return;
  auto& strand = core_->strand;
  // Closing runs on the strand like every other multi call; the lambda's shared_ptr keeps the core
  // alive until it has run. A moved-from Client has no core and posts nothing.
  asio::post(strand, [core = std::move(core_)] { core->close_multi(); });
}

runtime::Task<std::expected<Response, Error>> Client::send(Request request) {
  auto parsed = url::parse(request.url);
  // An unparsable URL has nothing to show, so the error has no url.
  if (!parsed) co_return std::unexpected(Error{ErrorKind::Builder, std::nullopt});
  url::Url current = std::move(*parsed);
  if (!current.has_host() || current.hostname().empty() || !is_http(current) ||
      (request.method != "GET" && request.method != "POST")) {
    co_return std::unexpected(Error{ErrorKind::Builder, href_for_display(current)});
  }
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_name(name) || !valid_header_value(value)) {
      co_return std::unexpected(Error{ErrorKind::Builder, href_for_display(current)});
    }
  }
  // The default accept header is added once and kept across every hop.
  if (!has_header(request.headers, "accept")) request.headers.emplace_back("accept", "*/*");

  for (int followed = 0;; ++followed) {
    // A request carries only the headers given here: no "Expect: 100-continue"
    // and no form content type of libcurl's own.
    std::vector<std::string> suppressed;
    // Suppressing the header stops libcurl from adding Expect: 100-continue to a POST.
    if (!has_header(request.headers, "expect")) suppressed.emplace_back("Expect");
    if (request.method == "POST" && !has_header(request.headers, "content-type")) {
      suppressed.emplace_back("Content-Type");
    }
    HopRequest hop{request.method, without_fragment(current), request.headers, std::move(suppressed),
                   request.body,   request.read_body_if};
    HopOutcome outcome = co_await run_hop(core_, std::move(hop));
    Response& response = outcome.response;
    // The reported url keeps the fragment that the hop itself left out.
    response.url = current.href();
    // A body refused by read_body_if is a success with an empty body, even though libcurl ended
    // the transfer early.
    if (outcome.body_skipped) {
      response.body.clear();
      co_return std::move(response);
    }
    // A failure before the final head fails the send; a failure after it becomes body_error on the
    // returned response.
    if (outcome.code != CURLE_OK && !outcome.head_done) {
      co_return std::unexpected(Error{ErrorKind::Request, href_for_display(current)});
    }

    const std::uint16_t status = response.status;
    const bool redirect = is_redirect(status);
    auto location = response.header("location");
    std::optional<url::Url> next;
    if (redirect && location) {
      // Resolved against the current URL; a location that does not parse means the redirect is
      // returned as the answer.
      if (auto target = url::parse(*location, &current)) next = std::move(*target);
    }
    if (!next) {
      if (outcome.code != CURLE_OK) response.body_error = Error{ErrorKind::Body, std::nullopt};
      co_return std::move(response);
    }
    if (followed >= kMaxRedirects || !is_http(*next) || !next->has_host() || next->hostname().empty()) {
      co_return std::unexpected(Error{ErrorKind::Redirect, href_for_display(current)});
    }
    // 301, 302 and 303 turn a POST into a bodiless GET; 307 and 308 keep the method and body.
    if (status != 307 && status != 308 && request.method == "POST") {
      request.method = "GET";
      request.body.reset();
      for (auto name : {"content-type", "content-length", "content-encoding", "transfer-encoding"}) {
        drop_header(request.headers, name);
      }
    }
    // Credentials are dropped when the origin changes, and stay dropped for every later hop.
    if (!same_origin(current, *next)) {
      for (auto name : {"authorization", "cookie", "proxy-authorization", "www-authenticate"}) {
        drop_header(request.headers, name);
      }
    }
    current = std::move(*next);
  }
}

}  // namespace panelwright::http
