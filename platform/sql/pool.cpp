#include "platform/sql/sql.hpp"

#include <asio/async_result.hpp>
#include <asio/steady_timer.hpp>

#include <deque>
#include <functional>
#include <mutex>

namespace panelwright::sql {

using Clock = std::chrono::steady_clock;

struct Lease::Slot {
  Connection conn;
  Clock::time_point opened;
  Clock::time_point returned;
};

namespace {

// What a waiting request is given: a connection, the right to open one, or an error.
struct Grant {
  std::unique_ptr<Lease::Slot> slot;
  bool may_open = false;
  std::string error;
};

struct Waiter {
  explicit Waiter(runtime::Executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  std::move_only_function<void(Grant)> complete;
  bool done = false;
};

void close_later(std::unique_ptr<Lease::Slot> slot) {
  if (!slot) return;
  asio::post(runtime::blocking_pool(), [s = std::move(slot)]() mutable { s.reset(); });
}

}  // namespace

struct Lease::State {
  std::string file;
  PoolOptions options;
  mutable std::mutex mutex;
  std::size_t open = 0;  // connections open or being opened, lent ones included
  std::deque<std::unique_ptr<Slot>> idle;
  std::deque<std::shared_ptr<Waiter>> waiters;
  std::timed_mutex write_gate;

  bool too_old(const Slot& s, Clock::time_point now) const { return now - s.opened >= options.max_lifetime; }
  bool idle_too_long(const Slot& s, Clock::time_point now) const { return now - s.returned >= options.idle_timeout; }

  // Hands `grant` to the first waiter, if any. Called with the mutex held.
  bool serve_first_waiter(Grant& grant) {
    while (!waiters.empty()) {
      auto w = std::move(waiters.front());
      waiters.pop_front();
      if (w->done) continue;
      w->done = true;
      w->timer.cancel();
      auto complete = std::move(w->complete);
      complete(std::move(grant));
      return true;
    }
    return false;
  }

  // What a request gets without waiting: an idle connection (the most recently
  // returned one), else the right to open one; nothing when others wait first
  // or every place is taken. Called with the mutex held.
  std::optional<Grant> take_now() {
    if (!waiters.empty()) return std::nullopt;
    const auto now = Clock::now();
    while (!idle.empty()) {
      auto slot = std::move(idle.back());
      idle.pop_back();
      if (too_old(*slot, now) || idle_too_long(*slot, now)) {
        --open;
        close_later(std::move(slot));
        continue;
      }
      Grant g;
      g.slot = std::move(slot);
      return g;
    }
    if (open < options.max_connections) {
      ++open;
      Grant g;
      g.may_open = true;
      return g;
    }
    return std::nullopt;
  }

  // A connection is gone (closed or never opened): its place may go to a waiter.
  void release_place() {
    std::lock_guard lock(mutex);
    --open;
    Grant grant;
    grant.may_open = true;
    if (serve_first_waiter(grant)) ++open;
  }

  void take_back(std::unique_ptr<Slot> slot, bool broken) {
    const auto now = Clock::now();
    std::unique_lock lock(mutex);
    if (broken || too_old(*slot, now)) {
      lock.unlock();
      close_later(std::move(slot));
      release_place();
      return;
    }
    slot->returned = now;
    Grant grant;
    grant.slot = std::move(slot);
    if (serve_first_waiter(grant)) return;
    idle.push_back(std::move(grant.slot));
  }

  // Closes idle connections past their limits.
  void reap() {
    const auto now = Clock::now();
    std::vector<std::unique_ptr<Slot>> closing;
    {
      std::lock_guard lock(mutex);
      for (auto it = idle.begin(); it != idle.end();) {
        if (too_old(**it, now) || idle_too_long(**it, now)) {
          closing.push_back(std::move(*it));
          it = idle.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& s : closing) {
      close_later(std::move(s));
      release_place();
    }
  }
};

Lease::Lease() = default;

Lease::Lease(Lease&& other) noexcept
    : state_(std::move(other.state_)),
      slot_(std::move(other.slot_)),
      needs_ping_(other.needs_ping_),
      broken_(other.broken_) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    give_back();
    state_ = std::move(other.state_);
    slot_ = std::move(other.slot_);
    needs_ping_ = other.needs_ping_;
    broken_ = other.broken_;
  }
  return *this;
}

Lease::~Lease() { give_back(); }

void Lease::give_back() {
  if (state_ && slot_) state_->take_back(std::move(slot_), broken_);
  state_.reset();
}

Connection& Lease::connection() const { return slot_->conn; }

namespace {

// Waits for a grant from the pool, at most the pool's acquire timeout.
// The initiation lambda captures only references: g++ 12 destroys owning
// captures of a lambda temporary inside co_await twice. `owner` keeps the state
// alive while this frame waits.
runtime::Task<Grant> wait_for_grant(std::shared_ptr<Lease::State> owner) {
  auto ex = co_await asio::this_coro::executor;
  Lease::State* state = owner.get();
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Grant)>(
      [state, &owner, &ex](auto handler) {
        auto complete = [handler = std::move(handler)](Grant g) mutable {
          auto hex = asio::get_associated_executor(handler, runtime::executor());
          asio::post(hex, [handler = std::move(handler), g = std::move(g)]() mutable { std::move(handler)(std::move(g)); });
        };
        std::unique_lock lock(state->mutex);
        if (auto g = state->take_now()) {
          lock.unlock();
          complete(std::move(*g));
          return;
        }
        auto waiter = std::make_shared<Waiter>(ex);
        waiter->complete = std::move(complete);
        waiter->timer.expires_after(state->options.acquire_timeout);
        waiter->timer.async_wait([waiter, weak = std::weak_ptr<Lease::State>(owner)](const std::error_code& ec) {
          if (ec) return;  // served in time: the timer was cancelled
          auto st = weak.lock();
          if (!st) return;
          std::lock_guard lock(st->mutex);
          if (waiter->done) return;
          waiter->done = true;
          std::erase(st->waiters, waiter);
          Grant g;
          g.error = std::string(kPoolTimedOut);
          auto complete = std::move(waiter->complete);
          complete(std::move(g));
        });
        state->waiters.push_back(std::move(waiter));
      },
      asio::use_awaitable);
}

ConnectOptions connect_options(const PoolOptions& o) {
  ConnectOptions c;
  c.busy_timeout = o.busy_timeout;
  c.statement_cache_capacity = o.statement_cache_capacity;
  return c;
}

runtime::Task<void> upkeep(std::weak_ptr<Lease::State> weak, std::chrono::milliseconds period) {
  for (;;) {
    co_await runtime::sleep_for(period);
    auto state = weak.lock();
    if (!state) co_return;
    state->reap();
  }
}

}  // namespace

runtime::Task<std::expected<Lease, std::string>> Pool::acquire() {
  auto state = state_;
  std::optional<Grant> ready;
  {
    std::lock_guard lock(state->mutex);
    ready = state->take_now();
  }
  // Only a request that has to wait leaves this thread.
  Grant grant;
  if (ready) {
    grant = std::move(*ready);
  } else {
    grant = co_await wait_for_grant(state);
  }
  if (!grant.error.empty()) co_return std::unexpected(std::move(grant.error));
  Lease lease;
  if (grant.slot) {
    lease.needs_ping_ = true;
    lease.slot_ = std::move(grant.slot);
    lease.state_ = std::move(state);
    co_return lease;
  }
  std::expected<Connection, std::string> conn = std::unexpected(std::string());
  // By reference only, as in wait_for_grant.
  const std::string& file = state->file;
  const ConnectOptions options = connect_options(state->options);
  auto opener = [&file, &options] { return Connection::open(file, options); };
  try {
    conn = co_await runtime::run_blocking(opener);
  } catch (const std::exception& e) {
    conn = std::unexpected(communication_error(e.what()));
  }
  if (!conn) {
    state->release_place();
    co_return std::unexpected(std::move(conn.error()));
  }
  conn->set_write_gate(&state->write_gate);
  const auto now = Clock::now();
  lease.slot_.reset(new Lease::Slot{std::move(*conn), now, now});
  lease.state_ = std::move(state);
  co_return lease;
}

runtime::Task<std::expected<std::shared_ptr<Pool>, std::string>> Pool::open(std::string url, PoolOptions options) {
  auto state = std::make_shared<Lease::State>();
  state->file = std::string(file_name_of(url));
  state->options = options;
  std::shared_ptr<Pool> pool(new Pool(state));
  {
    auto first = co_await pool->acquire();
    if (!first) co_return std::unexpected(std::move(first.error()));
  }
  auto period = std::min(options.idle_timeout, options.max_lifetime) / 4;
  period = std::max(period, std::chrono::milliseconds(10));
  runtime::spawn(upkeep(state, period), "database pool upkeep");
  co_return pool;
}

Pool::~Pool() = default;

std::size_t Pool::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

std::size_t Pool::idle_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle.size();
}

const PoolOptions& Pool::options() const { return state_->options; }

}  // namespace panelwright::sql
