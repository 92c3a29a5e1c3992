// Time of one cost-10 bcrypt check of a stored hash, on one core. bench/run divides the core
// count by it to get the most logins per second the machine could ever serve.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "internal/model/user.hpp"

namespace {

constexpr const char* kPassword = "bench-password-1";

orvex::model::User HashedUser() {
  orvex::model::User u;
  u.Name = "bench";
  if (auto st = u.SetPassword(kPassword); !st) {
    std::fprintf(stderr, "SetPassword failed: %s\n", st.error().Message().c_str());
    std::exit(1);
  }
  return u;
}

void BM_CheckPassword(benchmark::State& state) {
  const auto user = HashedUser();
  if (!user.CheckPassword(kPassword)) {
    state.SkipWithError("CheckPassword refused the right password");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(user.CheckPassword(kPassword));
}
// Each check is ~70 ms: a fixed, small count keeps the run short and still stable.
BENCHMARK(BM_CheckPassword)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
