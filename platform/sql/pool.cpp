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
  // Once queued, the job may end this object, and then the thread and the
  // queue with it, before the wake-up below: the queue is held until then.
  const std::shared_ptr<Queue> queue = queue_;
  {
    std::lock_guard lock(queue->mutex);
    queue->jobs.push_back(std::move(job));
  }
  queue->ready.notify_one();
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

// Why a request got no connection: the pool's time-out, which the writer lane
// tells from the others, or another failure (the file would not open, the
// system refused a resource). `text` is what the caller is answered.
struct AcquireError {
  enum class Kind { timed_out, failed };
  Kind kind = Kind::failed;
  std::string text;
};

std::unexpected<AcquireError> acquire_failed(std::string text) {
  return std::unexpected(AcquireError{AcquireError::Kind::failed, std::move(text)});
}

// What a waiting request is given: a connection, the right to open one, or the
// news that its time is up.
struct Grant {
  std::unique_ptr<Lease::Slot> slot;
  bool may_open = false;
  bool timed_out = false;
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

// Runs the statements of `batch` in order, each its own autocommit statement
// whose busy timeout counts from when it was queued, and keeps each outcome.
void run_batch(Connection& conn, std::vector<QueuedWrite>& batch) {
  for (auto& w : batch) {
    conn.count_wait_from(w.queued);
    try {
      w.result = conn.execute(w.sql, w.params);
    } catch (const std::exception& e) {
      w.result = std::unexpected(communication_error(e.what()));
    }
  }
}

// How long the lane's thread waits for more statements while the callers of its
// last batch are still being answered (they often queue the next statement at
// once), before it gives its connection back.
constexpr auto kLaneLinger = std::chrono::milliseconds(2);

}  // namespace

// A function that works on the fields guarded by `mutex` either takes the
// lock itself, as an entry point (a request, a lease given back, the upkeep,
// the writer lane's steps), or takes the held lock as its parameter and checks
// it. An entry point is never reached with the lock held: the one place that
// gives a lease back while holding it (the lane) uses take_back(held, lease).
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
  // The writer lane: one queue, and at most one lane serving it, first as a
  // task that leases a connection, then on that connection's thread.
  std::vector<QueuedWrite> lane_queue;  // statements no batch has taken yet
  bool lane_running = false;            // a lane serves the queue
  std::size_t lane_answering = 0;       // batches taken whose callers are not all answered yet
  std::condition_variable lane_wake;    // the lane's thread waits on it between batches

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

  // Queues `waiter` behind the others; it is told when its time is up.
  void add_waiter(const Held& held, std::shared_ptr<Waiter> waiter) {
    check(held);
    waiter->timer.expires_after(options.acquire_timeout);
    waiter->timer.async_wait([waiter, weak = weak_from_this()](const std::error_code& ec) {
      if (ec) return;  // served in time: the timer was cancelled
      auto state = weak.lock();
      if (!state) return;
      Held lock(state->mutex);
      state->time_out(lock, waiter);
    });
    waiters.push_back(std::move(waiter));
  }

  // The waiter's time is up: unless it was served first, it leaves the queue
  // with a grant that says so.
  void time_out(const Held& held, const std::shared_ptr<Waiter>& waiter) {
    check(held);
    if (waiter->done) return;
    waiter->done = true;
    std::erase(waiters, waiter);
    Grant g;
    g.timed_out = true;
    auto complete = std::move(waiter->complete);
    complete(std::move(g));
  }

  // A connection is gone (closed or never opened): its place may go to a waiter.
  void release_place(const Held& held) {
    check(held);
    --open;
    Grant grant;
    grant.may_open = true;
    if (serve_first_waiter(held, grant)) ++open;
  }
  void release_place() {
    Held lock(mutex);
    release_place(lock);
  }

  // A lent connection comes back: it goes to the first waiter, else among the
  // idle ones; a broken or too old one is closed and its place freed.
  void take_back(const Held& held, std::unique_ptr<Lease::Slot> slot, bool broken) {
    check(held);
    const auto now = Clock::now();
    if (broken || too_old(*slot, now)) {
      close_later(std::move(slot));
      release_place(held);
      return;
    }
    slot->returned = now;
    Grant grant;
    grant.slot = std::move(slot);
    if (serve_first_waiter(held, grant)) return;
    idle.push_back(std::move(grant.slot));
  }
  // As above, for a lease given back while the caller holds the lock: the
  // lease is empty afterwards, so its end takes no lock.
  void take_back(const Held& held, Lease& lease) { take_back(held, std::move(lease.slot_), lease.broken_); }
  void take_back(std::unique_ptr<Lease::Slot> slot, bool broken) {
    Held lock(mutex);
    take_back(lock, std::move(slot), broken);
  }

  // Closes idle connections past their limits.
  void reap() {
    Held lock(mutex);
    const auto now = Clock::now();
    for (auto it = idle.begin(); it != idle.end();) {
      if (too_old(**it, now) || idle_too_long(**it, now)) {
        close_later(std::move(*it));
        it = idle.erase(it);
        release_place(lock);
      } else {
        ++it;
      }
    }
  }

  static runtime::Task<std::expected<Lease, AcquireError>> acquire(std::shared_ptr<PoolState> state);

  // The writer lane -----------------------------------------------------------
  //
  // One queue, one lane at the front of it, the writers waiting: a writer only
  // joins the queue, and the one that finds no lane starts it. The lane leases
  // a connection and, on that connection's thread, takes whatever is queued as
  // one batch, runs it outside the lock, posts its answers, and goes on while
  // statements are queued. The lane's fields change in these functions only: a
  // statement joins and a lane starts (enqueue), a batch is taken (take_batch)
  // and answered (answered), the lane stops or goes on (lane_goes_on).

  void enqueue(QueuedWrite w) {
    Held lock(mutex);
    lane_queue.push_back(std::move(w));
    lane_wake.notify_one();  // a lingering lane's thread takes it at once
    if (std::exchange(lane_running, true)) return;
    lock.unlock();
    start_lane();
  }

  void start_lane() { runtime::spawn(lease_for_lane(shared_from_this()), "database writer lane"); }

  // Takes the statements queued up to `until` (all of them by default),
  // in order, as one batch whose callers are to be answered; lane_answering
  // counts a batch that holds any until they have been.
  std::vector<QueuedWrite> take_batch(const Held& held, Clock::time_point until = Clock::time_point::max()) {
    check(held);
    std::vector<QueuedWrite> batch;
    if (until == Clock::time_point::max()) {
      batch.swap(lane_queue);
    } else {
      std::vector<QueuedWrite> keep;
      for (auto& w : lane_queue) (w.queued <= until ? batch : keep).push_back(std::move(w));
      lane_queue = std::move(keep);
    }
    if (!batch.empty()) ++lane_answering;
    return batch;
  }

  // The callers of one batch have been answered.
  void answered(const Held& held) {
    check(held);
    --lane_answering;
    lane_wake.notify_one();
  }

  // The lane goes on while statements are queued, and stops otherwise; a later
  // statement starts a new one. Gives whether it goes on.
  bool lane_goes_on(const Held& held) {
    check(held);
    lane_running = !lane_queue.empty();
    return lane_running;
  }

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
          self->fail_lane({AcquireError::Kind::failed, communication_error(e.what())}, Clock::now());
        }
        co_return;
      }
      if (!self->fail_lane(lease.error(), asked)) co_return;
    }
  }

  // The lane got no connection. The queued callers are answered with the
  // error's text; after the pool's time-out only those that have waited since
  // `asked`, and the lane asks again for the others. Gives whether it does.
  bool fail_lane(const AcquireError& error, Clock::time_point asked) {
    const bool timed_out = error.kind == AcquireError::Kind::timed_out;
    std::vector<QueuedWrite> failed;
    bool again = false;
    {
      Held lock(mutex);
      failed = timed_out ? take_batch(lock, asked) : take_batch(lock);
      again = lane_goes_on(lock);
    }
    for (auto& w : failed) w.result = std::unexpected(error.text);
    post_answers(std::move(failed));
    return again;
  }

  // Whether the lane's thread takes another batch now, asked between batches.
  // With nothing queued it first waits, at most kLaneLinger, while the callers
  // of earlier batches are still being answered. It gives way when a request
  // waits for a connection or its own connection is too old.
  bool lane_has_turn(Held& held, const Lease::Slot& slot) {
    check(held);
    lane_wake.wait_for(held, kLaneLinger, [this] { return !lane_queue.empty() || lane_answering == 0; });
    return !lane_queue.empty() && waiters.empty() && !too_old(slot, Clock::now());
  }

  // On the lane's thread: takes the queue as a batch, runs it and posts its
  // answers, for as long as the lane has the turn. Then the connection goes
  // back under the same lock, and when statements are still queued (the lane
  // gave way, or the connection failed its check) the lane leases one again,
  // behind any waiting request.
  void serve_lane(Lease lease) {
    if (lease.needs_ping() && !lease.connection().ping()) lease.mark_broken();
    Held lock(mutex);
    while (!lease.broken_ && lane_has_turn(lock, *lease.slot_)) {
      std::vector<QueuedWrite> batch = take_batch(lock);
      lock.unlock();
      run_batch(lease.connection(), batch);
      post_answers(std::move(batch));
      lock.lock();
    }
    const bool again = lane_goes_on(lock);
    take_back(lock, lease);
    lock.unlock();
    if (again) start_lane();
  }

  // Answers the callers of a batch from take_batch, in order, from one task on
  // the runtime. Nothing for an empty batch.
  void post_answers(std::vector<QueuedWrite> batch) {
    if (batch.empty()) return;
    auto deliver = [self = shared_from_this(), batch = std::move(batch)]() mutable {
      for (auto& w : batch) {
        try {
          std::move(w.answer)(std::move(w.result));
        } catch (...) {
          // The caller's task keeps its own failures; the others are still answered.
        }
      }
      Held lock(self->mutex);
      self->answered(lock);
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
      [state, &ex](auto handler) {
        auto complete = [handler = std::move(handler)](Grant g) mutable {
          auto hex = asio::get_associated_executor(handler, runtime::executor());
          asio::post(hex,
                     [handler = std::move(handler), g = std::move(g)]() mutable { std::move(handler)(std::move(g)); });
        };
        PoolState::Held lock(state->mutex);
        if (auto g = state->take_now(lock)) {
          lock.unlock();
          complete(std::move(*g));
          return;
        }
        auto waiter = std::make_shared<Waiter>(ex);
        waiter->complete = std::move(complete);
        state->add_waiter(lock, std::move(waiter));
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

// A request as callers see it: the error is its text. The state is taken when
// the request is made, so the pool may go before it is awaited.
runtime::Task<std::expected<Lease, std::string>> acquire_lease(std::shared_ptr<PoolState> state) {
  auto lease = co_await PoolState::acquire(std::move(state));
  if (!lease) co_return std::unexpected(std::move(lease.error().text));
  co_return std::move(*lease);
}

}  // namespace

runtime::Task<std::expected<Lease, std::string>> Pool::acquire() { return acquire_lease(state_); }

runtime::Task<std::expected<Lease, AcquireError>> PoolState::acquire(std::shared_ptr<PoolState> state) {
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
  if (grant.timed_out)
    co_return std::unexpected(AcquireError{AcquireError::Kind::timed_out, std::string(kPoolTimedOut)});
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
    co_return acquire_failed(std::move(conn.error()));
  }
  conn->set_write_gate(&state->write_gate);
  const auto now = Clock::now();
  try {
    lease.slot_.reset(new Lease::Slot{std::move(*conn), now, now, {}});
  } catch (const std::exception& e) {
    state->release_place();
    co_return acquire_failed(communication_error(e.what()));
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
