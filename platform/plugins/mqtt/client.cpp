#include "platform/plugins/mqtt/client.hpp"

#include "platform/text/utf8.hpp"

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

namespace panelwright::mqtt {
namespace {

using tcp = asio::ip::tcp;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::experimental::as_tuple(use_awaitable);

enum class Kind { subscribe, unsubscribe, publish };

struct Request {
  Kind kind = Kind::publish;
  std::string topic;
  std::uint8_t qos = 0;
  bool retain = false;
  Bytes payload;
};

using Channel = asio::experimental::concurrent_channel<void(asio::error_code, Request)>;

struct ClientError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Packet types (upper nibble of the fixed header).
enum : std::uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kPubrec = 5,
  kPubrel = 6,
  kPubcomp = 7,
  kSubscribe = 8,
  kSuback = 9,
  kUnsubscribe = 10,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

std::size_t varint_size(std::size_t n) {
  std::size_t s = 1;
  while (n >= 128) {
    n /= 128;
    ++s;
  }
  return s;
}

void put_u16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v & 0xff));
}

void put_string(Bytes& b, std::string_view s) {
  put_u16(b, static_cast<std::uint16_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

// Fixed header, remaining length, then `body_size` bytes the caller appends.
Bytes start_packet(std::uint8_t header, std::size_t body_size) {
  Bytes b;
  b.reserve(1 + varint_size(body_size) + body_size);
  b.push_back(header);
  std::size_t n = body_size;
  do {
    std::uint8_t byte = n % 128;
    n /= 128;
    if (n > 0) byte |= 0x80;
    b.push_back(byte);
  } while (n > 0);
  return b;
}

Bytes id_packet(std::uint8_t header, std::uint16_t pkid) {
  Bytes b = start_packet(header, 2);
  put_u16(b, pkid);
  return b;
}

std::size_t publish_size(std::string_view topic, std::uint8_t qos, std::size_t payload) {
  std::size_t body = 2 + topic.size() + (qos > 0 ? 2 : 0) + payload;
  return 1 + varint_size(body) + body;
}

const char* connack_reason(std::uint8_t code) {
  switch (code) {
    case 1: return "unacceptable protocol version";
    case 2: return "identifier rejected";
    case 3: return "server unavailable";
    case 4: return "bad user name or password";
    case 5: return "not authorized";
    default: return "refused";
  }
}

struct Packet {
  std::uint8_t header = 0;
  Bytes body;
};

}  // namespace

bool valid_topic_name(std::string_view topic) {
  return !topic.empty() && topic.size() <= 65535 && topic.find_first_of("+#") == std::string_view::npos &&
         topic.find('\0') == std::string_view::npos && text::is_valid_utf8(topic);
}

bool valid_topic_filter(std::string_view filter) {
  if (filter.empty() || filter.size() > 65535 || filter.find('\0') != std::string_view::npos || !text::is_valid_utf8(filter)) {
    return false;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t end = filter.find('/', start);
    std::string_view level = filter.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (level.find_first_of("+#") != std::string_view::npos && level.size() != 1) return false;
    if (level == "#" && end != std::string_view::npos) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  ClientOptions options;
  Handlers handlers;
  asio::strand<runtime::Executor> strand;
  Channel requests;
  tcp::socket socket;
  std::optional<asio::ssl::context> ssl_ctx;
  std::optional<asio::ssl::stream<tcp::socket&>> tls;
  asio::steady_timer keepalive_timer;
  asio::steady_timer stop_timer;

  // Guards `stopped` and serialises the handlers.
  std::mutex handler_mutex;
  bool stopped = false;

  // Everything below is touched on the strand only.
  Bytes rbuf;
  std::size_t rpos = 0;
  std::size_t rend = 0;
  std::deque<Bytes> out;
  bool writing = false;
  bool close_after_flush = false;
  bool closed = false;
  bool connected = false;
  Clock::time_point last_out = Clock::now();
  Clock::time_point ping_sent{};
  bool ping_pending = false;
  std::uint16_t next_pkid = 0;
  std::unordered_set<std::uint16_t> pkids_in_use;
  std::unordered_set<std::uint16_t> incoming_qos2;

  Impl(ClientOptions o, Handlers h)
      : options(std::move(o)),
        handlers(std::move(h)),
        strand(asio::make_strand(runtime::executor())),
        requests(strand, std::max<std::size_t>(1, options.request_capacity)),
        socket(strand),
        keepalive_timer(strand),
        stop_timer(strand),
        rbuf(16384) {}

  template <class F>
  void notify(F&& f) {
    std::lock_guard lock(handler_mutex);
    if (!stopped) f();
  }

  void shutdown_io() {
    if (closed) return;
    closed = true;
    asio::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    keepalive_timer.cancel();
    stop_timer.cancel();
    requests.close();
  }

  void send(Bytes packet) {
    if (closed) return;
    last_out = Clock::now();
    out.push_back(std::move(packet));
    if (!writing) {
      writing = true;
      asio::co_spawn(strand, write_loop(shared_from_this()), asio::detached);
    }
  }

  static runtime::Task<void> write_loop(std::shared_ptr<Impl> self) {
    try {
      while (!self->out.empty() && !self->closed) {
        Bytes chunk;
        if (self->out.size() == 1) {
          chunk = std::move(self->out.front());
        } else {
          for (auto& p : self->out) chunk.insert(chunk.end(), p.begin(), p.end());
        }
        self->out.clear();
        if (self->tls) {
          co_await asio::async_write(*self->tls, asio::buffer(chunk), use_awaitable);
        } else {
          co_await asio::async_write(self->socket, asio::buffer(chunk), use_awaitable);
        }
      }
    } catch (const std::exception&) {
      self->shutdown_io();
    }
    self->writing = false;
    if (self->close_after_flush) self->shutdown_io();
  }

  // Makes at least `n` bytes available from rpos.
  runtime::Task<void> fill(std::size_t n) {
    if (rend - rpos >= n) co_return;
    if (rpos > 0) {
      std::copy(rbuf.begin() + static_cast<std::ptrdiff_t>(rpos), rbuf.begin() + static_cast<std::ptrdiff_t>(rend),
                rbuf.begin());
      rend -= rpos;
      rpos = 0;
    }
    if (rbuf.size() < n) rbuf.resize(n);
    while (rend < n) {
      auto space = asio::buffer(rbuf.data() + rend, rbuf.size() - rend);
      std::size_t got = tls ? co_await tls->async_read_some(space, use_awaitable)
                            : co_await socket.async_read_some(space, use_awaitable);
      rend += got;
    }
  }

  runtime::Task<Packet> read_packet() {
    co_await fill(1);
    Packet p;
    p.header = rbuf[rpos];
    std::size_t length = 0;
    std::size_t multiplier = 1;
    std::size_t used = 1;
    for (;;) {
      if (used == 5) throw ClientError("malformed remaining length");
      co_await fill(used + 1);
      std::uint8_t byte = rbuf[rpos + used];
      ++used;
      length += (byte & 0x7fu) * multiplier;
      multiplier *= 128;
      if ((byte & 0x80) == 0) break;
    }
    // The limit applies before any of the body is waited for.
    if (used + length > options.max_incoming_packet_size) {
      throw ClientError("incoming packet of " + std::to_string(used + length) + " bytes exceeds the limit of " +
                        std::to_string(options.max_incoming_packet_size));
    }
    co_await fill(used + length);
    auto begin = rbuf.begin() + static_cast<std::ptrdiff_t>(rpos + used);
    p.body.assign(begin, begin + static_cast<std::ptrdiff_t>(length));
    rpos += used + length;
    if (rpos == rend) rpos = rend = 0;
    co_return p;
  }

  std::uint16_t allocate_pkid() {
    for (int i = 0; i < 65535; ++i) {
      next_pkid = next_pkid == 65535 ? 1 : static_cast<std::uint16_t>(next_pkid + 1);
      if (pkids_in_use.insert(next_pkid).second) return next_pkid;
    }
    throw ClientError("no free packet identifier");
  }

  void setup_tls() {
    const TlsConfig& cfg = *options.tls;
    ssl_ctx.emplace(asio::ssl::context::tls_client);
    auto& ctx = *ssl_ctx;
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3);
    asio::error_code ec;
    if (cfg.verify) {
      ctx.set_verify_mode(asio::ssl::verify_peer);
      ctx.add_certificate_authority(asio::buffer(cfg.ca), ec);
      if (ec) throw ClientError("invalid CA certificate: " + ec.message());
    } else {
      ctx.set_verify_mode(asio::ssl::verify_none);
    }
    if (cfg.client_cert && cfg.client_key) {
      ctx.use_certificate_chain(asio::buffer(*cfg.client_cert), ec);
      if (ec) throw ClientError("invalid client certificate: " + ec.message());
      ctx.use_private_key(asio::buffer(*cfg.client_key), asio::ssl::context::pem, ec);
      if (ec) throw ClientError("invalid client key: " + ec.message());
    }
    if (!cfg.alpn.empty()) {
      Bytes wire;
      for (const auto& proto : cfg.alpn) {
        if (proto.empty() || proto.size() > 255) throw ClientError("invalid ALPN protocol name");
        wire.push_back(static_cast<std::uint8_t>(proto.size()));
        wire.insert(wire.end(), proto.begin(), proto.end());
      }
      if (SSL_CTX_set_alpn_protos(ctx.native_handle(), wire.data(), static_cast<unsigned>(wire.size())) != 0) {
        throw ClientError("cannot set ALPN protocols");
      }
    }
    tls.emplace(socket, ctx);
    asio::error_code addr_ec;
    asio::ip::make_address(options.host, addr_ec);
    if (addr_ec) SSL_set_tlsext_host_name(tls->native_handle(), options.host.c_str());
    if (cfg.verify) tls->set_verify_callback(asio::ssl::host_name_verification(options.host));
  }

  Bytes connect_packet() const {
    std::size_t body = 10 + 2 + options.client_id.size();
    Bytes b = start_packet(kConnect << 4, body);
    put_string(b, "MQTT");
    b.push_back(4);
    b.push_back(options.clean_session ? 0x02 : 0x00);
    put_u16(b, options.keep_alive);
    put_string(b, options.client_id);
    return b;
  }

  runtime::Task<void> connect_phase() {
    tcp::resolver resolver(strand);
    const std::string service = std::to_string(options.port);
    auto endpoints = co_await resolver.async_resolve(options.host, service, use_awaitable);
    co_await asio::async_connect(socket, endpoints, use_awaitable);
    socket.set_option(tcp::no_delay(true));
    if (options.tls) {
      setup_tls();
      co_await tls->async_handshake(asio::ssl::stream_base::client, use_awaitable);
    }
    send(connect_packet());
    Packet p = co_await read_packet();
    if ((p.header >> 4) != kConnack || p.body.size() != 2) throw ClientError("expected CONNACK");
    if (p.body[1] != 0) throw ClientError(std::string("connection refused: ") + connack_reason(p.body[1]));
    connected = true;
  }

  void handle_publish(const Packet& p) {
    Message m;
    m.dup = (p.header & 0x08) != 0;
    m.qos = static_cast<std::uint8_t>((p.header >> 1) & 0x03);
    m.retain = (p.header & 0x01) != 0;
    if (m.qos == 3) throw ClientError("malformed PUBLISH (QoS 3)");
    const Bytes& b = p.body;
    if (b.size() < 2) throw ClientError("malformed PUBLISH");
    std::size_t tlen = (std::size_t{b[0]} << 8) | b[1];
    std::size_t pos = 2 + tlen;
    if (pos > b.size()) throw ClientError("malformed PUBLISH");
    m.topic.assign(reinterpret_cast<const char*>(b.data() + 2), tlen);
    if (!text::is_valid_utf8(m.topic)) throw ClientError("PUBLISH topic is not UTF-8");
    if (m.qos > 0) {
      if (pos + 2 > b.size()) throw ClientError("malformed PUBLISH");
      m.pkid = static_cast<std::uint16_t>((b[pos] << 8) | b[pos + 1]);
      pos += 2;
      if (m.pkid == 0) throw ClientError("PUBLISH with packet identifier 0");
    }
    m.payload.assign(b.begin() + static_cast<std::ptrdiff_t>(pos), b.end());
    const std::uint16_t pkid = m.pkid;
    const std::uint8_t qos = m.qos;
    if (qos == 2) {
      // A PUBLISH repeated before its PUBREL was delivered already.
      if (!incoming_qos2.insert(pkid).second) {
        send(id_packet(kPubrec << 4, pkid));
        return;
      }
    }
    notify([&] {
      if (handlers.on_message) handlers.on_message(std::move(m));
    });
    if (qos == 1) send(id_packet(kPuback << 4, pkid));
    if (qos == 2) send(id_packet(kPubrec << 4, pkid));
  }

  static std::uint16_t packet_id(const Packet& p) {
    if (p.body.size() < 2) throw ClientError("malformed acknowledgement");
    return static_cast<std::uint16_t>((p.body[0] << 8) | p.body[1]);
  }

  runtime::Task<void> reader_loop() {
    for (;;) {
      Packet p = co_await read_packet();
      switch (p.header >> 4) {
        case kPublish: handle_publish(p); break;
        case kPuback:
        case kPubcomp:
        case kSuback:
        case kUnsuback: pkids_in_use.erase(packet_id(p)); break;
        case kPubrec: send(id_packet((kPubrel << 4) | 0x02, packet_id(p))); break;
        case kPubrel: {
          auto id = packet_id(p);
          incoming_qos2.erase(id);
          send(id_packet(kPubcomp << 4, id));
          break;
        }
        case kPingresp: ping_pending = false; break;
        default: throw ClientError("unexpected packet type " + std::to_string(p.header >> 4));
      }
    }
  }

  // Takes queued requests one at a time, on the strand, once connected. Written
  // with completion handlers: g++ 12 destroys a co_await result carrying a
  // Request twice when it is awaited in a loop.
  void receive_next() {
    requests.async_receive([self = shared_from_this()](asio::error_code ec, Request req) {
      if (ec || self->closed) return;
      try {
        self->send_request(req);
      } catch (const std::exception&) {
        self->shutdown_io();
        return;
      }
      self->receive_next();
    });
  }

  void send_request(const Request& req) {
    switch (req.kind) {
      case Kind::subscribe: {
        std::uint16_t id = allocate_pkid();
        Bytes b = start_packet((kSubscribe << 4) | 0x02, 2 + 2 + req.topic.size() + 1);
        put_u16(b, id);
        put_string(b, req.topic);
        b.push_back(req.qos);
        send(std::move(b));
        break;
      }
      case Kind::unsubscribe: {
        std::uint16_t id = allocate_pkid();
        Bytes b = start_packet((kUnsubscribe << 4) | 0x02, 2 + 2 + req.topic.size());
        put_u16(b, id);
        put_string(b, req.topic);
        send(std::move(b));
        break;
      }
      case Kind::publish: {
        std::uint16_t id = req.qos > 0 ? allocate_pkid() : 0;
        std::uint8_t header = static_cast<std::uint8_t>((kPublish << 4) | (req.qos << 1) | (req.retain ? 1 : 0));
        Bytes b = start_packet(header, 2 + req.topic.size() + (req.qos > 0 ? 2 : 0) + req.payload.size());
        put_string(b, req.topic);
        if (req.qos > 0) put_u16(b, id);
        b.insert(b.end(), req.payload.begin(), req.payload.end());
        send(std::move(b));
        break;
      }
    }
  }

  runtime::Task<void> keepalive_loop() {
    if (options.keep_alive == 0) co_return;
    const auto interval = std::chrono::seconds(options.keep_alive);
    for (;;) {
      auto deadline = last_out + interval;
      if (ping_pending) deadline = std::min(deadline, ping_sent + interval);
      keepalive_timer.expires_at(deadline);
      co_await keepalive_timer.async_wait(kTuple);
      if (closed) co_return;
      auto now = Clock::now();
      if (ping_pending && now >= ping_sent + interval) throw ClientError("no answer to the keep-alive ping");
      if (now >= last_out + interval) {
        if (!ping_pending) {
          ping_pending = true;
          ping_sent = now;
        }
        send(start_packet(kPingreq << 4, 0));
      }
    }
  }

  // Runs `loop`; any failure closes the connection so that the other loops end too.
  runtime::Task<void> guarded(runtime::Task<void> loop) {
    try {
      co_await std::move(loop);
    } catch (...) {
      shutdown_io();
      throw;
    }
  }

  static runtime::Task<void> run(std::shared_ptr<Impl> self) {
    std::string reason;
    try {
      // Closing the socket when time is up ends whatever step is under way.
      auto timed_out = std::make_shared<bool>(false);
      self->stop_timer.expires_after(self->options.connect_timeout);
      self->stop_timer.async_wait([self, timed_out](asio::error_code ec) {
        if (ec || self->connected) return;
        *timed_out = true;
        self->shutdown_io();
      });
      try {
        co_await self->connect_phase();
      } catch (...) {
        if (*timed_out) throw ClientError("no connection acknowledgement in time");
        throw;
      }
      self->stop_timer.cancel();
      self->notify([&] {
        if (self->handlers.on_connect) self->handlers.on_connect();
      });
      self->receive_next();
      auto reading = self->guarded(self->reader_loop());
      auto pinging = self->guarded(self->keepalive_loop());
      co_await (std::move(reading) && std::move(pinging));
      reason = "connection closed";
    } catch (const std::exception& e) {
      reason = e.what();
    }
    self->shutdown_io();
    self->notify([&] {
      if (self->handlers.on_error) self->handlers.on_error(reason);
    });
  }

  void begin_stop() {
    requests.close();
    if (closed) return;
    if (!connected) {
      shutdown_io();
      return;
    }
    close_after_flush = true;
    send(start_packet(kDisconnect << 4, 0));
    // A broker that stops reading cannot hold the socket open.
    stop_timer.expires_after(std::chrono::seconds(1));
    stop_timer.async_wait([self = shared_from_this()](asio::error_code ec) {
      if (!ec) self->shutdown_io();
    });
  }
};

std::shared_ptr<Client> Client::create(ClientOptions options, Handlers handlers) {
  std::shared_ptr<Client> c(new Client());
  c->impl_ = std::make_shared<Impl>(std::move(options), std::move(handlers));
  return c;
}

Client::~Client() { stop(); }

void Client::start() {
  asio::co_spawn(impl_->strand, Impl::run(impl_), asio::detached);
}

void Client::stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->handler_mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->requests.close();
  asio::post(impl_->strand, [self = impl_] { self->begin_stop(); });
}

namespace {
// g++ 12 may destroy temporaries of a co_await operand twice: tasks and their
// arguments are made as named values first, then awaited.
runtime::Task<std::expected<void, std::string>> enqueue(std::shared_ptr<Client::Impl> impl, Request req) {
  std::tuple<asio::error_code> sent = co_await impl->requests.async_send(asio::error_code{}, std::move(req), kTuple);
  if (std::get<0>(sent)) co_return std::unexpected(std::string("the connection has ended"));
  co_return std::expected<void, std::string>{};
}
}  // namespace

runtime::Task<std::expected<void, std::string>> Client::subscribe(std::string filter, std::uint8_t qos) {
  if (!valid_topic_filter(filter)) co_return std::unexpected(std::string("invalid topic filter"));
  if (qos > 2) co_return std::unexpected(std::string("invalid QoS"));
  if (1 + varint_size(5 + filter.size()) + 5 + filter.size() > impl_->options.max_outgoing_packet_size) {
    co_return std::unexpected(std::string("packet too large"));
  }
  Request req{Kind::subscribe, std::move(filter), qos, false, {}};
  auto task = enqueue(impl_, std::move(req));
  auto r = co_await std::move(task);
  co_return r;
}

runtime::Task<std::expected<void, std::string>> Client::unsubscribe(std::string filter) {
  if (!valid_topic_filter(filter)) co_return std::unexpected(std::string("invalid topic filter"));
  if (1 + varint_size(4 + filter.size()) + 4 + filter.size() > impl_->options.max_outgoing_packet_size) {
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
  if (publish_size(topic, qos, payload.size()) > impl_->options.max_outgoing_packet_size) {
    co_return std::unexpected(std::string("packet too large"));
  }
  Request req{Kind::publish, std::move(topic), qos, retain, std::move(payload)};
  auto task = enqueue(impl_, std::move(req));
  auto r = co_await std::move(task);
  co_return r;
}

}  // namespace panelwright::mqtt
