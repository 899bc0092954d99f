// The ground floor's state: the last error, the started flag and the
// stream-id generator.
#include "ground.h"

#include <mutex>
#include <random>

std::atomic<int> mc_started{0};
std::atomic<int> mc_last_error{0};

namespace {
std::mutex g_random_lock;
std::minstd_rand g_random{1};
}  // namespace

int mc_random15() {
  std::lock_guard<std::mutex> g(g_random_lock);
  return static_cast<int>(g_random() % 32768u);
}

void mc_random_seed(unsigned seed) {
  std::lock_guard<std::mutex> g(g_random_lock);
  g_random.seed(static_cast<std::minstd_rand::result_type>(seed));
}
