// Time of one cost-10 bcrypt check of a stored hash, and of one cost-10 hash of a new password.
// bench/run divides the core count by the one-thread times to get the most logins, and the most
// registrations, per second the machine could ever serve; the all-cores runs show what the
// machine actually gives at that moment.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/model/user.hpp"

namespace {

constexpr const char* kPassword = "bench-password-1";

const orvex::model::User& HashedUser() {
  static const orvex::model::User user = [] {
    orvex::model::User u;
    u.Name = "bench";
    if (auto st = u.SetPassword(kPassword); !st) {
      std::fprintf(stderr, "SetPassword failed: %s\n", st.error().Message().c_str());
      std::exit(1);
    }
    if (!u.CheckPassword(kPassword)) {
      std::fprintf(stderr, "CheckPassword refused the right password\n");
      std::exit(1);
    }
    return u;
  }();
  return user;
}

void BM_CheckPassword(benchmark::State& state) {
  const auto& user = HashedUser();
  for (auto _ : state) benchmark::DoNotOptimize(user.CheckPassword(kPassword));
  state.SetItemsProcessed(state.iterations());
}

// What a registration pays: a fresh salt and a cost-10 hash, through the same call the insert uses.
void BM_HashPassword(benchmark::State& state) {
  orvex::model::User user;
  for (auto _ : state) {
    if (auto st = user.SetPassword(kPassword); !st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(user.Password);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  HashedUser();  // hash once, before any timing and outside the worker threads
  // Each check takes tens of milliseconds: two seconds give a stable mean.
  benchmark::RegisterBenchmark("BM_CheckPassword", BM_CheckPassword)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(2.0);
  benchmark::RegisterBenchmark("BM_HashPassword", BM_HashPassword)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(2.0);
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  if (cores > 1) {
    benchmark::RegisterBenchmark("BM_CheckPassword_AllCores", BM_CheckPassword)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(2.0)
        ->Threads(cores);
    benchmark::RegisterBenchmark("BM_HashPassword_AllCores", BM_HashPassword)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(2.0)
        ->Threads(cores);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
