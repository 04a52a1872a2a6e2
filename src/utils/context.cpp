#include "utils/context.h"

namespace brindlemo {

std::shared_ptr<Context> Context::Background() {
  static std::shared_ptr<Context> background(new Context());
  return background;
}

std::shared_ptr<Context> Context::WithCancel(const std::shared_ptr<Context>& parent) {
  std::shared_ptr<Context> child(new Context());
  if (parent) parent->AddChild(child);
  return child;
}

std::shared_ptr<Context> Context::WithTimeout(const std::shared_ptr<Context>& parent, Duration timeout,
                                              Clock& clock) {
  auto child = WithCancel(parent);
  auto timer = clock.After(timeout);
  std::weak_ptr<Context> weak = child;
  // The watcher holds only a weak reference, so an abandoned context still
  // goes away; it ends when the deadline passes or the context is done.
  std::lock_guard lock(child->mu_);
  child->deadline_ = timer;
  child->deadline_thread_ = std::thread([weak, timer, done = &child->done_] {
    if (WaitAny({timer.get(), done}) == 0) {
      if (auto ctx = weak.lock()) ctx->Cancel(DeadlineExceededError());
    }
  });
  return child;
}

Context::~Context() {
  // The watcher waits on done_, which lives in this object: wake it first.
  done_.Fire();
  if (deadline_thread_.joinable()) {
    if (deadline_thread_.get_id() == std::this_thread::get_id()) {
      deadline_thread_.detach();  // the last reference was dropped by the watcher itself
    } else {
      deadline_thread_.join();
    }
  }
}

void Context::AddChild(const std::shared_ptr<Context>& child) {
  std::optional<Error> err;
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      std::erase_if(children_, [](const auto& w) { return w.expired(); });
      children_.push_back(child);
      return;
    }
    err = err_;
  }
  child->Cancel(err);
}

void Context::Cancel(std::optional<Error> cause) {
  std::vector<std::weak_ptr<Context>> children;
  std::optional<Error> err;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = cause ? *cause : CanceledError();
    err = *err_;
    children.swap(children_);
    if (deadline_) deadline_->Stop();
  }
  done_.Fire();
  for (auto& w : children) {
    if (auto c = w.lock()) c->Cancel(err);
  }
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

}  // namespace brindlemo
