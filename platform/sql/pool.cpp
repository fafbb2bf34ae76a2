#include "platform/sql/sql.hpp"

#include <asio/async_result.hpp>
#include <asio/steady_timer.hpp>

#include <cassert>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace panelwright::sql {

using Clock = std::chrono::steady_clock;

// The connection is closed after its thread has ended (members end in reverse).
struct Lease::Slot {
  Connection conn;
  Clock::time_point opened;
  Clock::time_point returned;
  ConnectionThread thread;
};

ConnectionThread::ConnectionThread() : queue_(std::make_shared<Queue>()) {
  thread_ = std::thread([queue = queue_] { serve(queue); });
}

ConnectionThread::~ConnectionThread() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
  }
  queue_->ready.notify_one();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // it holds the queue and ends once this job returns
  } else {
    thread_.join();
  }
}

void ConnectionThread::post(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->jobs.push_back(std::move(job));
  }
  queue_->ready.notify_one();
}

void ConnectionThread::serve(const std::shared_ptr<Queue>& queue) {
  std::unique_lock lock(queue->mutex);
  for (;;) {
    queue->ready.wait(lock, [&] { return !queue->jobs.empty() || queue->stopping; });
    if (queue->jobs.empty()) return;
    auto job = std::move(queue->jobs.front());
    queue->jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job owns ends on this thread, before the next wait
    lock.lock();
  }
}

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

// A writing statement waiting on the writer lane, and then its outcome.
struct QueuedWrite {
  std::string_view sql;
  std::span<const Param> params;
  Clock::time_point queued;
  std::move_only_function<void(std::expected<std::uint64_t, std::string>)> answer;
  std::expected<std::uint64_t, std::string> result;
};

// How long the lane's thread waits for more statements while the callers of its
// last batch are still being answered (they often queue the next statement at
// once), before it gives its connection back.
constexpr auto kLaneLinger = std::chrono::milliseconds(2);

}  // namespace

struct PoolState : std::enable_shared_from_this<PoolState> {
  using Held = std::unique_lock<std::mutex>;

  std::string file;
  PoolOptions options;
  std::timed_mutex write_gate;

  mutable std::mutex mutex;
  // Guarded by `mutex`:
  std::size_t open = 0;  // connections open or being opened, lent ones included
  std::deque<std::unique_ptr<Lease::Slot>> idle;
  std::deque<std::shared_ptr<Waiter>> waiters;
  std::vector<QueuedWrite> lane_queue;  // statements no lane batch has taken yet
  bool lane_running = false;            // a lane task or thread serves the queue
  bool lane_waiting = false;            // the lane's thread sleeps on `lane_wake`
  std::size_t lane_answering = 0;       // posted batches whose callers are being answered
  std::condition_variable lane_wake;

  void check(const Held& held) const {
    assert(held.owns_lock() && held.mutex() == &mutex);
    (void)held;
  }

  bool too_old(const Lease::Slot& s, Clock::time_point now) const { return now - s.opened >= options.max_lifetime; }
  bool idle_too_long(const Lease::Slot& s, Clock::time_point now) const {
    return now - s.returned >= options.idle_timeout;
  }

  // Hands `grant` to the first waiter, if any.
  bool serve_first_waiter(const Held& held, Grant& grant) {
    check(held);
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
  // or every place is taken.
  std::optional<Grant> take_now(const Held& held) {
    check(held);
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
    Held lock(mutex);
    --open;
    Grant grant;
    grant.may_open = true;
    if (serve_first_waiter(lock, grant)) ++open;
  }

  void take_back(std::unique_ptr<Lease::Slot> slot, bool broken) {
    const auto now = Clock::now();
    Held lock(mutex);
    if (broken || too_old(*slot, now)) {
      lock.unlock();
      close_later(std::move(slot));
      release_place();
      return;
    }
    slot->returned = now;
    Grant grant;
    grant.slot = std::move(slot);
    if (serve_first_waiter(lock, grant)) return;
    idle.push_back(std::move(grant.slot));
  }

  // Closes idle connections past their limits.
  void reap() {
    const auto now = Clock::now();
    std::vector<std::unique_ptr<Lease::Slot>> closing;
    {
      Held lock(mutex);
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

  static runtime::Task<std::expected<Lease, std::string>> acquire(std::shared_ptr<PoolState> state);

  // The writer lane -----------------------------------------------------------

  void enqueue(QueuedWrite w) {
    Held lock(mutex);
    lane_queue.push_back(std::move(w));
    if (lane_running) {
      if (lane_waiting) lane_wake.notify_one();
      return;
    }
    lane_running = true;
    lock.unlock();
    start_lane();
  }

  void start_lane() { runtime::spawn(lease_for_lane(shared_from_this()), "database writer lane"); }

  // Leases the lane's connection and hands the lease to the connection's thread.
  static runtime::Task<void> lease_for_lane(std::shared_ptr<PoolState> self) {
    for (;;) {
      const auto asked = Clock::now();
      auto asking = acquire(self);
      auto lease = co_await std::move(asking);
      if (lease) {
        try {
          ConnectionThread& thread = lease->thread();
          thread.post([self, lease = std::move(*lease)]() mutable { self->serve_lane(std::move(lease)); });
        } catch (const std::exception& e) {
          self->fail_lane(communication_error(e.what()), Clock::now());
        }
        co_return;
      }
      if (!self->fail_lane(lease.error(), asked)) co_return;
    }
  }

  // The lane got no connection. The queued callers are answered with `error`;
  // when it is the pool's time-out, only those that have waited since `asked`,
  // and the others ask again. Gives whether the lane should ask again.
  bool fail_lane(const std::string& error, Clock::time_point asked) {
    const bool timed_out = error == kPoolTimedOut;
    std::vector<QueuedWrite> failed;
    bool again = false;
    {
      Held lock(mutex);
      std::vector<QueuedWrite> keep;
      for (auto& w : lane_queue) {
        if (timed_out && w.queued > asked) {
          keep.push_back(std::move(w));
        } else {
          w.result = std::unexpected(error);
          failed.push_back(std::move(w));
        }
      }
      lane_queue = std::move(keep);
      again = !lane_queue.empty();
      lane_running = again;
      if (!failed.empty()) ++lane_answering;
    }
    if (!failed.empty()) post_answers(std::move(failed));
    return again;
  }

  // On the lane's thread: runs the queued statements in order while any are
  // queued, each its own autocommit statement, and answers each run of the
  // queue with one post. The connection goes back when nothing is queued and
  // the last batch's callers have been answered (or kLaneLinger has passed),
  // and also when it is too old or a request waits for a connection, in which
  // case the lane leases one again behind that request.
  void serve_lane(Lease lease) {
    if (lease.needs_ping() && !lease.connection().ping()) {
      lease.mark_broken();
      lease = Lease();
      start_lane();
      return;
    }
    Connection& conn = lease.connection();
    std::vector<QueuedWrite> batch;
    Held lock(mutex);
    for (;;) {
      if (lane_queue.empty()) {
        lane_waiting = true;
        lane_wake.wait_for(lock, kLaneLinger, [this] { return !lane_queue.empty() || lane_answering == 0; });
        lane_waiting = false;
        if (lane_queue.empty()) {
          lane_running = false;
          return;  // the lock ends before the lease: giving it back takes the lock
        }
      }
      if (!waiters.empty() || too_old(*lease.slot_, Clock::now())) {
        lock.unlock();
        lease = Lease();
        start_lane();
        return;
      }
      batch.swap(lane_queue);
      lock.unlock();
      for (auto& w : batch) {
        conn.count_wait_from(w.queued);
        try {
          w.result = conn.execute(w.sql, w.params);
        } catch (const std::exception& e) {
          w.result = std::unexpected(communication_error(e.what()));
        }
      }
      lock.lock();
      ++lane_answering;
      lock.unlock();
      post_answers(std::move(batch));
      batch.clear();
      lock.lock();
    }
  }

  // Answers the callers of `batch`, in order, from one task on the runtime.
  // REQUIRES: lane_answering was raised for this batch.
  void post_answers(std::vector<QueuedWrite> batch) {
    auto deliver = [self = shared_from_this(), batch = std::move(batch)]() mutable {
      for (auto& w : batch) {
        try {
          std::move(w.answer)(std::move(w.result));
        } catch (...) {
          // The caller's task keeps its own failures; the others are still answered.
        }
      }
      Held lock(self->mutex);
      --self->lane_answering;
      if (self->lane_waiting) self->lane_wake.notify_one();
    };
    asio::post(runtime::executor(), std::move(deliver));
  }
};

Lease::Lease() = default;

Lease::Lease(Lease&& other) noexcept
    : pool_(std::move(other.pool_)),
      slot_(std::move(other.slot_)),
      needs_ping_(other.needs_ping_),
      broken_(other.broken_) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    slot_ = std::move(other.slot_);
    needs_ping_ = other.needs_ping_;
    broken_ = other.broken_;
  }
  return *this;
}

Lease::~Lease() { give_back(); }

void Lease::give_back() {
  if (pool_ && slot_) pool_->take_back(std::move(slot_), broken_);
  pool_.reset();
}

Connection& Lease::connection() const { return slot_->conn; }

ConnectionThread& Lease::thread() const { return slot_->thread; }

namespace {

// Waits for a grant from the pool, at most the pool's acquire timeout.
// The initiation lambda captures only references: g++ 12 destroys owning
// captures of a lambda temporary inside co_await twice. `owner` keeps the state
// alive while this frame waits.
runtime::Task<Grant> wait_for_grant(std::shared_ptr<PoolState> owner) {
  auto ex = co_await asio::this_coro::executor;
  PoolState* state = owner.get();
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Grant)>(
      [state, &owner, &ex](auto handler) {
        auto complete = [handler = std::move(handler)](Grant g) mutable {
          auto hex = asio::get_associated_executor(handler, runtime::executor());
          asio::post(hex,
                     [handler = std::move(handler), g = std::move(g)]() mutable { std::move(handler)(std::move(g)); });
        };
        std::unique_lock lock(state->mutex);
        if (auto g = state->take_now(lock)) {
          lock.unlock();
          complete(std::move(*g));
          return;
        }
        auto waiter = std::make_shared<Waiter>(ex);
        waiter->complete = std::move(complete);
        waiter->timer.expires_after(state->options.acquire_timeout);
        waiter->timer.async_wait([waiter, weak = std::weak_ptr<PoolState>(owner)](const std::error_code& ec) {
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

runtime::Task<void> upkeep(std::weak_ptr<PoolState> weak, std::chrono::milliseconds period) {
  for (;;) {
    co_await runtime::sleep_for(period);
    auto state = weak.lock();
    if (!state) co_return;
    state->reap();
  }
}

}  // namespace

runtime::Task<std::expected<Lease, std::string>> Pool::acquire() { return PoolState::acquire(state_); }

runtime::Task<std::expected<Lease, std::string>> PoolState::acquire(std::shared_ptr<PoolState> state) {
  std::optional<Grant> ready;
  {
    Held lock(state->mutex);
    ready = state->take_now(lock);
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
    lease.pool_ = std::move(state);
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
  try {
    lease.slot_.reset(new Lease::Slot{std::move(*conn), now, now, {}});
  } catch (const std::exception& e) {
    state->release_place();
    co_return std::unexpected(communication_error(e.what()));
  }
  lease.pool_ = std::move(state);
  co_return lease;
}

runtime::Task<std::expected<std::shared_ptr<Pool>, std::string>> Pool::open(std::string url, PoolOptions options) {
  auto state = std::make_shared<PoolState>();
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

runtime::Task<std::expected<std::uint64_t, std::string>> Pool::write(std::string_view sql,
                                                                     std::span<const Param> params) {
  // The state, not the pool, is kept: the pool may go while the statement waits.
  std::shared_ptr<PoolState> state = state_;
  // The initiation lambda captures references and views only, as in wait_for_grant.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::expected<std::uint64_t, std::string>)>(
      [&state, sql, params](auto handler) {
        QueuedWrite w;
        w.sql = sql;
        w.params = params;
        w.queued = Clock::now();
        w.answer = [handler = std::move(handler)](std::expected<std::uint64_t, std::string> r) mutable {
          auto ex = asio::get_associated_executor(handler, runtime::executor());
          asio::dispatch(
              ex, [handler = std::move(handler), r = std::move(r)]() mutable { std::move(handler)(std::move(r)); });
        };
        state->enqueue(std::move(w));
      },
      asio::use_awaitable);
}

std::size_t Pool::open_connections() const {
  PoolState::Held lock(state_->mutex);
  return state_->open;
}

std::size_t Pool::idle_connections() const {
  PoolState::Held lock(state_->mutex);
  return state_->idle.size();
}

const PoolOptions& Pool::options() const { return state_->options; }

}  // namespace panelwright::sql
