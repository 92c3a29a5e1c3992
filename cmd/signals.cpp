/*
 * Takes SIGINT and SIGTERM on a watcher thread with sigwaitinfo, so the reaction runs as ordinary
 * code and may lock a mutex. Once subscribed, Watch sets queued_ under mu_ and wakes the waiters;
 * Wait and WaitUntil clear the flag as they take it.
 */
#include "cmd/signals.hpp"

#include <pthread.h>

#include <cerrno>
#include <utility>

namespace orvex::entry {

namespace {

// What the system would have done had the signal not been blocked: end the process, unless it
// was ignored from the start.
void DefaultAction(int sig) {
  struct sigaction current {};
  if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) return;
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_kill(pthread_self(), sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);  // delivered here: the process ends
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

}  // namespace

ShutdownSignals::ShutdownSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  watcher_ = std::thread([this] { Watch(); });
}

ShutdownSignals::~ShutdownSignals() {
  // Set before the signal is sent, so that the watcher, once woken by it, sees the flag and
  // returns instead of acting on it.
  stopping_ = true;
  pthread_kill(watcher_.native_handle(), SIGTERM);
  watcher_.join();
}

void ShutdownSignals::Watch() {
  for (;;) {
    siginfo_t info;
    int sig = sigwaitinfo(&set_, &info);
    if (sig < 0) continue;  // EINTR
    if (stopping_) return;
    if (!subscribed_) {
      DefaultAction(sig);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      queued_ = true;
    }
    cv_.notify_all();
  }
}

void ShutdownSignals::Subscribe() { subscribed_ = true; }

void ShutdownSignals::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return queued_; });
  queued_ = false;
}

bool ShutdownSignals::WaitUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return queued_ || done(); });
  // A signal queued by the time the wait ends counts even if done() holds or the deadline has
  // passed.
  return std::exchange(queued_, false);
}

// Taking the lock orders this after a waiter's check: one that found done() false holds mu_ until
// it sleeps, so the notification can't fall between the two and be lost.
void ShutdownSignals::Poke() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

}  // namespace orvex::entry
