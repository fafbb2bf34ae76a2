/*
 * Runs one MQTT connection on a strand of the shared executor. `start` spawns `run`, which bounds
 * the connect steps (resolve, TCP, optional TLS, CONNECT and its CONNACK) with a timer. It then
 * runs the reader and keep-alive loops side by side while `receive_next` feeds requests from a
 * thread-safe channel. Encoded packets go through `send` into a queue that `write_loop` writes in
 * batches. `fail` keeps the first cause and closes the socket, timers and channel, which ends
 * every other loop; `run` then reports the cause through `on_error`, and `stop`, callable from any
 * thread, blocks later handlers and lets `begin_stop` send DISCONNECT on the strand.
 */
#include "platform/plugins/mqtt/client.hpp"

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_set>

namespace panelwright::mqtt {
namespace {

using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Status = std::expected<void, std::string>;
// Completions come back as a tuple with their error code instead of throwing, so every failure
// becomes a reason string.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

enum class Kind { subscribe, unsubscribe, publish };

struct Request {
  Kind kind = Kind::publish;
  std::string topic;
  std::uint8_t qos = 0;
  bool retain = false;
  Bytes payload;
};

using Channel = asio::experimental::concurrent_channel<void(asio::error_code, Request)>;

std::unexpected<std::string> failure(std::string reason) { return std::unexpected(std::move(reason)); }

}  // namespace

// Shared ownership lets the coroutines and completion handlers keep it alive past the `Client`
// that made it.
struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  ClientOptions options;
  Handlers handlers;
  asio::strand<runtime::Executor> strand;
  // A capacity of 0 is raised to 1, so one request can always wait in the channel without a
  // receiver.
  Channel requests;
  tcp::socket socket;
  std::optional<asio::ssl::context> ssl_ctx;
  // The stream refers to `socket`, which is declared before it and so is destroyed after it.
  std::optional<asio::ssl::stream<tcp::socket&>> tls;
  asio::steady_timer keepalive_timer;
  asio::steady_timer stop_timer;
  // Wakes the reader when the bytes waiting to be written fall below the bound.
  asio::steady_timer drained;

  // Guards `stopped` and serialises the handlers.
  std::mutex handler_mutex;
  bool stopped = false;

  // Everything below is touched on the strand only.
  PacketReader reader;
  std::optional<std::string> cause;  // the first cause of the end
  std::deque<Bytes> out;
  // Raised when a packet is queued and lowered when its write completes; above
  // `kMaxUnwrittenBytes` both reading and request intake pause.
  std::size_t unwritten = 0;  // bytes in `out` and in the write under way
  bool writing = false;
  bool requests_paused = false;  // a request waits for the write queue to drain
  bool close_after_flush = false;
  bool closed = false;
  bool connected = false;
  Clock::time_point last_out = Clock::now();
  Clock::time_point ping_sent{};
  bool ping_pending = false;
  // The first identifier handed out is 1: `allocate_pkid` increments before use and skips 0.
  std::uint16_t next_pkid = 0;
  // Identifiers of our SUBSCRIBE, UNSUBSCRIBE and QoS 1 or 2 PUBLISH packets, held until their
  // final acknowledgement arrives.
  std::unordered_set<std::uint16_t> pkids_in_use;
  // Identifiers of QoS 2 messages already passed to the handler, held until the broker's PUBREL.
  std::unordered_set<std::uint16_t> incoming_qos2;

  Impl(ClientOptions o, Handlers h)
      : options(std::move(o)),
        handlers(std::move(h)),
        strand(asio::make_strand(runtime::executor())),
        requests(strand, std::max<std::size_t>(1, options.request_capacity)),
        socket(strand),
        keepalive_timer(strand),
        stop_timer(strand),
        drained(strand),
        reader(options.max_incoming_packet_size) {}

  template <class F>
  void notify(F&& f) {
    // The lock is held while the handler runs, so handlers never overlap, and `stop`, which takes
    // the same lock, waits for a running handler to finish; none starts afterwards.
    std::lock_guard lock(handler_mutex);
    if (!stopped) f();
  }

  void shutdown_io() {
    // Runs once; cancelling the timers wakes the keep-alive wait, the drain wait and the connect
    // time limit so their code sees `closed`.
    if (closed) return;
    closed = true;
    asio::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    keepalive_timer.cancel();
    stop_timer.cancel();
    drained.cancel();
    close_requests();
  }

  // Refuses further requests and ends those waiting for room in the queue:
  // closing alone would leave a waiting request unanswered for ever.
  void close_requests() {
    requests.cancel();
    requests.close();
  }

  // Ends the connection. The first reason given is the one reported: what the
  // other loops see after the socket has been closed is only a consequence.
  void fail(std::string reason) {
    if (!cause) cause = std::move(reason);
    shutdown_io();
  }

  // Strictly above the bound: exactly `kMaxUnwrittenBytes` unwritten still lets work go on.
  bool backlogged() const { return unwritten > kMaxUnwrittenBytes; }

  void send(Bytes packet) {
    if (closed) return;
    // The keep-alive clock counts from queueing, not from the completed write.
    last_out = Clock::now();
    unwritten += packet.size();
    out.push_back(std::move(packet));
    // At most one write loop runs; while it waits, new packets collect in `out` for its next pass.
    if (!writing) {
      writing = true;
      asio::co_spawn(strand, write_loop(shared_from_this()), asio::detached);
    }
  }

  static runtime::Task<void> write_loop(std::shared_ptr<Impl> self) {
    while (!self->out.empty() && !self->closed) {
      Bytes chunk;
      // A single packet is moved as it is; several are joined into one buffer, so packets of 2, 4
      // and 10 bytes go out as one write of 16.
      if (self->out.size() == 1) {
        chunk = std::move(self->out.front());
      } else {
        for (auto& p : self->out) chunk.insert(chunk.end(), p.begin(), p.end());
      }
      self->out.clear();
      auto [ec, written] = self->tls ? co_await asio::async_write(*self->tls, asio::buffer(chunk), kTuple)
                                     : co_await asio::async_write(self->socket, asio::buffer(chunk), kTuple);
      if (ec) {
        self->fail(ec.message());
        break;
      }
      self->unwritten -= chunk.size();
      // Once the backlog is at or below the bound, the reader's drain wait ends and a paused
      // request intake resumes.
      if (!self->backlogged()) {
        self->drained.cancel();
        if (self->requests_paused) {
          self->requests_paused = false;
          self->receive_next();
        }
      }
    }
    self->writing = false;
    // Set by `begin_stop`: the connection closes only once the queued DISCONNECT has been written.
    // After a write error `fail` has closed it already.
    if (self->close_after_flush) self->shutdown_io();
  }

  // The next whole packet, reading as much as the reader asks for.
  runtime::Task<std::expected<Packet, std::string>> read_packet() {
    // The reader is asked first, so bytes left over from an earlier read are used before the
    // socket is read again; a reader error or a read error ends with its message.
    for (;;) {
      auto next = reader.next();
      if (!next) co_return failure(std::move(next.error()));
      if (*next) co_return std::move(**next);
      auto room = reader.space();
      auto space = asio::buffer(room.data(), room.size());
      auto [ec, got] =
          tls ? co_await tls->async_read_some(space, kTuple) : co_await socket.async_read_some(space, kTuple);
      if (ec) co_return failure(ec.message());
      reader.commit(got);
    }
  }

  std::expected<std::uint16_t, std::string> allocate_pkid() {
    for (int i = 0; i < 65535; ++i) {
      // Wraps from 65535 to 1, so 0 is never used; after 65535 tries every identifier is taken and
      // the request fails.
      next_pkid = next_pkid == 65535 ? 1 : static_cast<std::uint16_t>(next_pkid + 1);
      if (pkids_in_use.insert(next_pkid).second) return next_pkid;
    }
    return failure("no free packet identifier");
  }

  Status setup_tls() {
    const TlsConfig& cfg = *options.tls;
    ssl_ctx.emplace(asio::ssl::context::tls_client);
    auto& ctx = *ssl_ctx;
    asio::error_code ec;
    ctx.set_options(
        asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3, ec);
    if (cfg.verify) {
      ctx.set_verify_mode(asio::ssl::verify_peer, ec);
      // The CA is loaded only when verifying.
      ctx.add_certificate_authority(asio::buffer(cfg.ca), ec);
      if (ec) return failure("invalid CA certificate: " + ec.message());
    } else {
      ctx.set_verify_mode(asio::ssl::verify_none, ec);
    }
    // A client certificate is used only when both it and its key are given.
    if (cfg.client_cert && cfg.client_key) {
      ctx.use_certificate_chain(asio::buffer(*cfg.client_cert), ec);
      if (ec) return failure("invalid client certificate: " + ec.message());
      ctx.use_private_key(asio::buffer(*cfg.client_key), asio::ssl::context::pem, ec);
      if (ec) return failure("invalid client key: " + ec.message());
    }
    if (!cfg.alpn.empty()) {
      Bytes wire;
      for (const auto& proto : cfg.alpn) {
        // ALPN takes each name with a one-byte length before it, so ["mqtt"] becomes the bytes 4
        // 'm' 'q' 't' 't'; an empty name or one longer than 255 cannot be written that way.
        if (proto.empty() || proto.size() > 255) return failure("invalid ALPN protocol name");
        wire.push_back(static_cast<std::uint8_t>(proto.size()));
        wire.insert(wire.end(), proto.begin(), proto.end());
      }
      if (SSL_CTX_set_alpn_protos(ctx.native_handle(), wire.data(), static_cast<unsigned>(wire.size())) != 0) {
        return failure("cannot set ALPN protocols");
      }
    }
    tls.emplace(socket, ctx);
    asio::error_code addr_ec;
    asio::ip::make_address(options.host, addr_ec);
    // The server name is sent only for a host name; an IP address literal leaves it out.
    if (addr_ec) SSL_set_tlsext_host_name(tls->native_handle(), options.host.c_str());
    // With verification on, the certificate must also match the host as given in the address.
    if (cfg.verify) tls->set_verify_callback(asio::ssl::host_name_verification(options.host), ec);
    return {};
  }

  runtime::Task<Status> connect_phase() {
    // A step that completes after the time limit closed the connection stops
    // here: the limit's reason is already recorded.
    auto ended = [] { return failure("connection closed"); };
    tcp::resolver resolver(strand);
    const std::string service = std::to_string(options.port);
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(options.host, service, kTuple);
    if (resolve_ec) co_return failure(resolve_ec.message());
    if (closed) co_return ended();
    auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
    if (connect_ec) co_return failure(connect_ec.message());
    if (closed) co_return ended();
    asio::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (options.tls) {
      if (auto ready = setup_tls(); !ready) co_return ready;
      auto [handshake_ec] = co_await tls->async_handshake(asio::ssl::stream_base::client, kTuple);
      if (handshake_ec) co_return failure(handshake_ec.message());
      if (closed) co_return ended();
    }
    // CONNECT goes through the normal write path, and the first packet read back must be a CONNACK
    // that `decode_connack` accepts; a refusal ends the phase with its reason.
    auto hello = encode_connect(options.client_id, options.keep_alive, options.clean_session);
    if (!hello) co_return failure(std::move(hello.error()));
    send(std::move(*hello));
    auto reading = read_packet();
    auto answer = co_await std::move(reading);
    if (!answer) co_return failure(std::move(answer.error()));
    if (auto accepted = decode_connack(*answer); !accepted) co_return accepted;
    // From here the time limit's handler does nothing, and `begin_stop` sends DISCONNECT instead
    // of closing at once.
    connected = true;
    co_return Status{};
  }

  Status handle_publish(Packet p) {
    auto decoded = decode_publish(std::move(p));
    if (!decoded) return failure(std::move(decoded.error()));
    // Identifier and QoS are copied first because the decoded message is moved into the handler.
    const std::uint16_t pkid = decoded->pkid;
    const std::uint8_t qos = decoded->qos;
    // A QoS 2 PUBLISH repeated before its PUBREL was delivered already.
    if (qos == 2 && !incoming_qos2.insert(pkid).second) {
      // The repeat gets PUBREC again but is not passed to the handler a second time.
      send(encode_ack(kPubrec, pkid));
      return {};
    }
    // The message reaches the handler before its acknowledgement is queued; a stopped client still
    // acknowledges it without passing it on.
    notify([&] {
      if (handlers.on_message) handlers.on_message(std::move(*decoded));
    });
    if (qos == 1) send(encode_ack(kPuback, pkid));
    if (qos == 2) send(encode_ack(kPubrec, pkid));
    return {};
  }

  Status handle(Packet p) {
    const std::uint8_t type = p.type();
    if (type == kPublish) return handle_publish(std::move(p));
    if (type == kPingresp) {
      ping_pending = false;
      return {};
    }
    // Anything else, CONNACK included, ends the connection with its type number.
    if (type != kPuback && type != kPubrec && type != kPubrel && type != kPubcomp && type != kSuback &&
        type != kUnsuback) {
      return failure("unexpected packet type " + std::to_string(type));
    }
    auto id = decode_packet_id(p);
    if (!id) return failure(std::move(id.error()));
    switch (type) {
      // Our QoS 2 PUBLISH keeps its identifier after PUBREC, until PUBCOMP arrives.
      case kPubrec:
        send(encode_ack(kPubrel, *id));
        break;
      case kPubrel:
        incoming_qos2.erase(*id);
        send(encode_ack(kPubcomp, *id));
        break;
      // PUBACK, PUBCOMP, SUBACK and UNSUBACK free the identifier; one not in use is ignored.
      default:
        pkids_in_use.erase(*id);
        break;
    }
    return {};
  }

  runtime::Task<Status> reader_loop() {
    for (;;) {
      auto reading = read_packet();
      auto packet = co_await std::move(reading);
      if (!packet) co_return failure(std::move(packet.error()));
      if (auto handled = handle(std::move(*packet)); !handled) co_return handled;
      // Answers pile up when the broker stops reading them: read on once
      // they have been written.
      while (backlogged() && !closed) {
        // The timer never expires by itself: only `write_loop` draining the queue or `shutdown_io`
        // cancels it, and the loop then checks again.
        drained.expires_at(Clock::time_point::max());
        co_await drained.async_wait(kTuple);
      }
    }
  }

  // Takes queued requests one at a time, on the strand, once connected, and
  // pauses while the write queue is over its bound. Written with completion
  // handlers: g++ 12 destroys a co_await result carrying a Request twice when
  // it is awaited in a loop.
  void receive_next() {
    requests.async_receive([self = shared_from_this()](asio::error_code ec, Request req) {
      // A cancelled or closed channel, or a closed connection, ends intake; no further receive is
      // started.
      if (ec || self->closed) return;
      if (auto sent = self->send_request(req); !sent) {
        self->fail(std::move(sent.error()));
        return;
      }
      // One receive is outstanding at a time; when the queue is over its bound, the next one is
      // left to `write_loop`.
      if (self->backlogged()) {
        self->requests_paused = true;
      } else {
        self->receive_next();
      }
    });
  }

  Status send_request(const Request& req) {
    std::uint16_t id = 0;
    // A QoS 0 PUBLISH carries no identifier and uses 0; every other request takes one, and running
    // out of identifiers ends the connection.
    if (req.kind != Kind::publish || req.qos > 0) {
      auto allocated = allocate_pkid();
      if (!allocated) return failure(std::move(allocated.error()));
      id = *allocated;
    }
    switch (req.kind) {
      case Kind::subscribe:
        send(encode_subscribe(id, req.topic, req.qos));
        break;
      case Kind::unsubscribe:
        send(encode_unsubscribe(id, req.topic));
        break;
      case Kind::publish:
        send(encode_publish(req.topic, req.qos, req.retain, id, req.payload));
        break;
    }
    return {};
  }

  runtime::Task<Status> keepalive_loop() {
    if (options.keep_alive == 0) co_return Status{};
    const auto interval = std::chrono::seconds(options.keep_alive);
    // `closed` is checked before every wait: the reader may have ended the
    // connection before this loop first ran.
    while (!closed) {
      // The next wake is the sooner of an interval since the last packet queued and, while a ping
      // awaits its answer, an interval since that ping. With keep_alive 60 and the last packet at
      // t=0, a ping goes out at 60; without a PINGRESP, the wake at 120 ends the connection.
      auto deadline = last_out + interval;
      if (ping_pending) deadline = std::min(deadline, ping_sent + interval);
      keepalive_timer.expires_at(deadline);
      co_await keepalive_timer.async_wait(kTuple);
      if (closed) co_return Status{};
      auto now = Clock::now();
      if (ping_pending && now >= ping_sent + interval) co_return failure("no answer to the keep-alive ping");
      if (now >= last_out + interval) {
        if (!ping_pending) {
          ping_pending = true;
          ping_sent = now;
        }
        send(encode_pingreq());
      }
    }
    co_return Status{};
  }

  // Runs `loop`; its failure closes the connection so that the other loop ends too.
  runtime::Task<void> guarded(runtime::Task<Status> loop) {
    auto result = co_await std::move(loop);
    // The failure closes the socket and cancels the timers, which ends the loop running beside
    // this one.
    if (!result) fail(std::move(result.error()));
  }

  static runtime::Task<void> run(std::shared_ptr<Impl> self) {
    // Closing the connection when time is up ends whatever step is under way.
    self->stop_timer.expires_after(self->options.connect_timeout);
    self->stop_timer.async_wait([self](asio::error_code ec) {
      // Does nothing when cancelled or once CONNACK has been accepted.
      if (ec || self->connected) return;
      self->fail("no connection acknowledgement in time");
    });
    auto connecting = self->connect_phase();
    auto connected = co_await std::move(connecting);
    if (connected) {
      self->stop_timer.cancel();
      self->notify([&] {
        if (self->handlers.on_connect) self->handlers.on_connect();
      });
      self->receive_next();
      auto reading = self->guarded(self->reader_loop());
      auto pinging = self->guarded(self->keepalive_loop());
      // Both loops must end before `run` goes on; each ends on its own failure or on the other's,
      // through `fail`.
      co_await (std::move(reading) && std::move(pinging));
    } else {
      self->fail(std::move(connected.error()));
    }
    // Runs even when the loops ended without failing, so the socket is closed before `on_error`;
    // `on_error` follows every end of `run`, a failed connect included, unless the client was
    // stopped.
    self->shutdown_io();
    const std::string reason = self->cause.value_or("connection closed");
    self->notify([&] {
      if (self->handlers.on_error) self->handlers.on_error(reason);
    });
  }

  void begin_stop() {
    // Refusing requests comes first, even when already closed, so no request waits on a connection
    // that is ending.
    close_requests();
    if (closed) return;
    // Before CONNACK the socket closes at once, and the connect step under way sees `closed` and
    // stops.
    if (!connected) {
      shutdown_io();
      return;
    }
    close_after_flush = true;
    send(encode_disconnect());
    // A broker that stops reading cannot hold the socket open.
    stop_timer.expires_after(std::chrono::seconds(1));
    stop_timer.async_wait([self = shared_from_this()](asio::error_code ec) {
      if (!ec) self->shutdown_io();
    });
  }
};

std::shared_ptr<Client> Client::create(ClientOptions options, Handlers handlers) {
  std::shared_ptr<Client> c(new Client());
  // The client and its `Impl` are made separately, so the `Impl` can outlive the client in the
  // strand's pending work.
  c->impl_ = std::make_shared<Impl>(std::move(options), std::move(handlers));
  return c;
}

// Destroying the last owner of the client therefore ends the connection too.
Client::~Client() { stop(); }

// The coroutine holds its own owner of `Impl`, so the connection runs on after `start` returns.
void Client::start() { asio::co_spawn(impl_->strand, Impl::run(impl_), asio::detached); }

void Client::stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->handler_mutex);
    // `stopped` is set under the handler lock, so no handler starts after this, and a second call
    // returns at once.
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  // Closed from the caller's thread so that requests waiting for room end now; the rest runs on
  // the strand.
  impl_->close_requests();
  asio::post(impl_->strand, [self = impl_] { self->begin_stop(); });
}

namespace {
// g++ 12 may destroy temporaries of a co_await operand twice: tasks and their
// arguments are made as named values first, then awaited.
runtime::Task<std::expected<void, std::string>> enqueue(std::shared_ptr<Client::Impl> impl, Request req) {
  // Completes once the channel takes the request, waiting while it is full; a cancelled or closed
  // channel gives the error.
  std::tuple<asio::error_code> sent = co_await impl->requests.async_send(asio::error_code{}, std::move(req), kTuple);
  if (std::get<0>(sent)) co_return std::unexpected(std::string("the connection has ended"));
  co_return std::expected<void, std::string>{};
}
}  // namespace

runtime::Task<std::expected<void, std::string>> Client::subscribe(std::string filter, std::uint8_t qos) {
  // Checks run before queuing, so a refused request leaves the connection untouched.
  if (!valid_topic_filter(filter)) co_return std::unexpected(std::string("invalid topic filter"));
  if (qos > 2) co_return std::unexpected(std::string("invalid QoS"));
  if (subscribe_size(filter) > impl_->options.max_outgoing_packet_size) {
    co_return std::unexpected(std::string("packet too large"));
  }
  Request req{Kind::subscribe, std::move(filter), qos, false, {}};
  auto task = enqueue(impl_, std::move(req));
  auto r = co_await std::move(task);
  co_return r;
}

runtime::Task<std::expected<void, std::string>> Client::unsubscribe(std::string filter) {
  if (!valid_topic_filter(filter)) co_return std::unexpected(std::string("invalid topic filter"));
  if (unsubscribe_size(filter) > impl_->options.max_outgoing_packet_size) {
    co_return std::unexpected(std::string("packet too large"));
  }
  Request req{Kind::unsubscribe, std::move(filter), 0, false, {}};
  auto task = enqueue(impl_, std::move(req));
  auto r = co_await std::move(task);
  co_return r;
}

runtime::Task<std::expected<void, std::string>> Client::publish(std::string topic, std::uint8_t qos, bool retain,
                                                                Bytes payload) {
  if (!valid_topic_name(topic)) co_return std::unexpected(std::string("invalid topic"));
  if (qos > 2) co_return std::unexpected(std::string("invalid QoS"));
  // The bound counts the whole PUBLISH as encoded for this topic, QoS and payload length, against
  // `max_outgoing_packet_size`.
  if (publish_size(topic, qos, payload.size()) > impl_->options.max_outgoing_packet_size) {
    co_return std::unexpected(std::string("packet too large"));
  }
  Request req{Kind::publish, std::move(topic), qos, retain, std::move(payload)};
  auto task = enqueue(impl_, std::move(req));
  auto r = co_await std::move(task);
  co_return r;
}

}  // namespace panelwright::mqtt
