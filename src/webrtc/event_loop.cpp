#include "webrtc/event_loop.h"

#include <usrsctp.h>

#include <cstring>
#include <mutex>

#include "utils/log.h"
#include "webrtc/connection.h"
#include "webrtc/crc32c.h"
#include "webrtc/loop_core.h"

namespace brindlemo::webrtc {
namespace {

// SCTP's timers run on this tick; 10 ms is finer than any SCTP timer needs.
constexpr guint kTickMs = 10;
// SCTP waits this long before acknowledging a lone packet, and otherwise
// acknowledges every fourth packet: each acknowledgement costs a DTLS
// record and a datagram, and every fourth rather than every second cut the
// CPU per byte by about 15% and raised loopback throughput by half in our
// benchmark. (Every eighth stalled transfers.)
constexpr uint32_t kDelayedSackMs = 20;
constexpr uint32_t kSackEvery = 4;

std::mutex g_running_mutex;
EventLoop::Impl* g_running = nullptr;  // guarded by g_running_mutex for Start

// Set once before the first packet: SCTP leaves checksums to us.
bool g_crc_offloaded = false;

// SCTP offset of the checksum in the common header.
constexpr size_t kChecksumOffset = 8;

// SCTP hands every outgoing packet here. On the connection's own thread
// (input, sends, reads) it goes straight into DTLS. SCTP's timers run on
// the timer thread; what they make for a connection of another thread
// (retransmissions, delayed acknowledgements) is copied and handed over,
// so a DTLS session and an ICE agent are only ever touched by their owner.
int SctpOutput(void* address, void* data, size_t length, uint8_t, uint8_t) {
  if (g_crc_offloaded && length >= kChecksumOffset + 4) {
    auto* packet = static_cast<uint8_t*>(data);
    std::memset(packet + kChecksumOffset, 0, 4);
    uint32_t crc = Crc32c(packet, length);
    std::memcpy(packet + kChecksumOffset, &crc, 4);
  }
  auto id = reinterpret_cast<uintptr_t>(address);
  LoopThread* owner = OwnerThread(id);
  if (owner == nullptr) return -1;
  if (owner->InLoopThread()) {
    Connection* c = owner->Find(id);
    return c != nullptr ? c->OnSctpOutput(data, length) : -1;
  }
  owner->Post([owner, id, packet = std::string(static_cast<const char*>(data), length)] {
    if (Connection* c = owner->Find(id)) c->OnSctpOutput(packet.data(), packet.size());
  });
  return 0;
}

void InitSctpOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No threads of its own: timers run on our tick, input on the
    // connections' threads.
    usrsctp_init_nothreads(0, SctpOutput, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(kDelayedSackMs);
    usrsctp_sysctl_set_sctp_sack_freq_default(kSackEvery);
    // The packaged SCTP stack computes CRC-32C in plain C, a large share of
    // its time. With the processor's instruction we write outgoing
    // checksums ourselves; incoming packets then go unchecked, which costs
    // nothing: every one arrived inside a DTLS record whose AEAD tag was
    // verified.
    if (HaveHardwareCrc32c()) {
      usrsctp_enable_crc32c_offload();
      g_crc_offloaded = true;
    }
  });
}

}  // namespace

EventLoop::Impl* RunningLoop() { return g_running; }

LoopThread* OwnerThread(uint64_t id) {
  EventLoop::Impl* pool = g_running;
  return pool != nullptr && LoopIndexOf(id) < pool->Size() ? &pool->Thread(LoopIndexOf(id)) : nullptr;
}

std::string_view StateName(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::New:
      return "new";
    case PeerConnectionState::Connecting:
      return "connecting";
    case PeerConnectionState::Open:
      return "open";
    case PeerConnectionState::Closed:
      break;
  }
  return "closed";
}

namespace {
thread_local LoopThread* t_current = nullptr;
}  // namespace

// ---- One loop thread ----

LoopThread::LoopThread(EventLoop::Impl* pool, size_t index)
    : pool_(pool), index_(index), context_(g_main_context_new()), main_loop_(g_main_loop_new(context_, FALSE)) {}

LoopThread::~LoopThread() {
  g_main_loop_unref(main_loop_);
  g_main_context_unref(context_);
}

void LoopThread::Post(std::function<void()> work) {
  std::lock_guard lock(post_mutex_);
  if (stopping_) return;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, context_);
  g_source_unref(source);
}

void LoopThread::Register(std::shared_ptr<Connection> connection) {
  connections_.emplace(connection->Id(), std::move(connection));
  StartTick();
  // SCTP's timers must run while any thread has a connection.
  if (pool_->live.fetch_add(1) == 0 && index_ != 0) {
    pool_->TimerThread().Post([timer = &pool_->TimerThread()] { timer->StartTick(); });
  }
}

void LoopThread::Retire(uint64_t id) {
  Post([this, id] {
    if (connections_.erase(id) > 0) {
      --connection_count;
      --pool_->live;
    }
  });
}

Connection* LoopThread::Find(uint64_t id) {
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second.get();
}

void LoopThread::CloseAll(const std::string& reason) {
  std::vector<std::shared_ptr<Connection>> all;
  for (auto& [id, c] : connections_) all.push_back(c);
  for (auto& c : all) c->CloseNow(reason);
}

void LoopThread::StartTick() {
  if (tick_ != nullptr) return;
  last_tick_us_ = g_get_monotonic_time();
  tick_ = g_timeout_source_new(kTickMs);
  g_source_set_callback(tick_, OnTick, this, nullptr);
  g_source_attach(tick_, context_);
}

gboolean LoopThread::OnTick(gpointer data) {
  auto* self = static_cast<LoopThread*>(data);
  bool timers = self->index_ == 0;
  if (timers) {
    int64_t now = g_get_monotonic_time();
    usrsctp_handle_timers(static_cast<uint32_t>((now - self->last_tick_us_) / 1000));
    self->last_tick_us_ = now - (now - self->last_tick_us_) % 1000;
  }
  // Closing only marks connections for removal on a later turn, so the
  // table does not change under this walk.
  for (auto& [id, c] : self->connections_) c->OnTick();
  if (self->connections_.empty() && !(timers && self->pool_->live.load() > 0)) {
    // Idle without connections; the next one starts the tick again.
    g_source_unref(self->tick_);
    self->tick_ = nullptr;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void LoopThread::Start() {
  thread_ = std::thread([this] {
    thread_id_ = std::this_thread::get_id();
    t_current = this;
    Run();
    t_current = nullptr;
  });
  // Wait until the thread has noted its id, so InLoopThread is exact.
  while (thread_id_.load() == std::thread::id()) std::this_thread::yield();
}

void LoopThread::Run() {
  g_main_context_push_thread_default(context_);
  g_main_loop_run(main_loop_);
  // Let closed agents finish their asynchronous close; bounded so a stuck
  // source cannot hold the stop.
  for (int i = 0; i < 1000 && g_main_context_iteration(context_, FALSE); ++i) {
  }
  if (tick_ != nullptr) {
    g_source_destroy(tick_);
    g_source_unref(tick_);
    tick_ = nullptr;
  }
  g_main_context_pop_thread_default(context_);
}

void LoopThread::BeginStop() {
  Post([this] {
    CloseAll("event loop stopping");
    // Retirements are posted; run them before quitting.
    Post([this] {
      pool_->live -= connections_.size();
      connections_.clear();
      connection_count = 0;
      g_main_loop_quit(main_loop_);
    });
  });
}

void LoopThread::Join() {
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(post_mutex_);
  stopping_ = true;
}

// ---- The pool ----

EventLoop::Impl::Impl(size_t threads) {
  for (size_t i = 0; i < threads; ++i) threads_.push_back(std::make_shared<LoopThread>(this, i));
}

void EventLoop::Impl::Start() {
  for (auto& t : threads_) t->Start();
}

void EventLoop::Impl::Stop() {
  // Each thread closes its own connections; the timer thread keeps SCTP's
  // timers going meanwhile, and is joined last.
  for (auto& t : threads_) t->BeginStop();
  for (size_t i = threads_.size(); i-- > 0;) threads_[i]->Join();
}

std::shared_ptr<LoopThread> EventLoop::Impl::LeastLoaded() {
  std::shared_ptr<LoopThread> best = threads_[0];
  for (auto& t : threads_)
    if (t->connection_count.load() < best->connection_count.load()) best = t;
  return best;
}

LoopThread* EventLoop::Impl::Current() {
  LoopThread* t = t_current;
  return t != nullptr && t->Index() < threads_.size() && threads_[t->Index()].get() == t ? t : nullptr;
}

size_t EventLoop::Impl::ConnectionCount() const {
  size_t total = 0;
  for (auto& t : threads_) total += t->connection_count.load();
  return total;
}

// ---- Public face ----

namespace {

// The caller's handle: forwards to the connection and closes it when the
// last handle goes.
class Handle : public PeerConnection {
 public:
  explicit Handle(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
  ~Handle() override { c_->Close(); }
  void CreateOffer(DescriptionCallback done) override { c_->CreateOffer(std::move(done)); }
  void AcceptOffer(std::string offer, DescriptionCallback done) override {
    c_->AcceptOffer(std::move(offer), std::move(done));
  }
  Status AcceptAnswer(std::string_view answer) override { return c_->AcceptAnswer(answer); }
  void SetReceiving(bool on) override { c_->SetReceiving(on); }
  bool Send(std::string_view data, bool binary) override { return c_->Send(data, binary); }
  size_t BufferedAmount() const override { return c_->BufferedAmount(); }
  size_t MaxMessageSize() const override { return c_->MaxMessageSize(); }
  void Close() override { c_->Close(); }
  PeerConnectionState State() const override { return c_->State(); }
  nlohmann::json Stats() const override { return c_->Stats(); }

 private:
  std::shared_ptr<Connection> c_;
};

}  // namespace

Result<std::unique_ptr<EventLoop>> EventLoop::Start(size_t threads) {
  std::lock_guard lock(g_running_mutex);
  if (g_running != nullptr) return Error("a WebRTC event loop is running already");
  if (threads == 0) threads = std::min<size_t>(4, std::max<size_t>(2, std::thread::hardware_concurrency() / 2));
  threads = std::min(threads, kMaxLoopThreads);
  InitSctpOnce();
  auto impl = std::make_shared<Impl>(threads);
  g_running = impl.get();
  impl->Start();
  return std::unique_ptr<EventLoop>(new EventLoop(std::move(impl)));
}

EventLoop::EventLoop(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

EventLoop::~EventLoop() {
  impl_->Stop();
  std::lock_guard lock(g_running_mutex);
  g_running = nullptr;
}

void EventLoop::Post(std::function<void()> work) { impl_->Thread(0).Post(std::move(work)); }

bool EventLoop::InLoopThread() const { return impl_->Current() != nullptr; }

size_t EventLoop::ThreadCount() const { return impl_->Size(); }

std::shared_ptr<PeerConnection> EventLoop::CreatePeerConnection(PeerConnectionConfig config,
                                                                PeerConnectionCallbacks callbacks) {
  std::shared_ptr<LoopThread> thread = impl_->LeastLoaded();
  uint64_t id = (impl_->next_sequence++ << kLoopIndexBits) | thread->Index();
  ++thread->connection_count;
  auto c = std::make_shared<Connection>(thread, id, std::move(config), std::move(callbacks));
  thread->Post([thread = thread.get(), c] { thread->Register(c); });
  return std::make_shared<Handle>(std::move(c));
}

size_t EventLoop::ConnectionCount() const { return impl_->ConnectionCount(); }

}  // namespace brindlemo::webrtc
