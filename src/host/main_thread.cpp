#include "host/main_thread.h"

#include <glib.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::host {

namespace {

// One queue drained by one main-loop source per batch: a source per task costs ten times more
// when workers post in bursts.
struct MainQueue {
  std::mutex mutex;
  std::vector<std::move_only_function<void()>> tasks;
  bool scheduled = false;
};

MainQueue& queue() {
  static auto* q = new MainQueue();
  return *q;
}

gboolean drain(gpointer) {
  auto& q = queue();
  std::vector<std::move_only_function<void()>> batch;
  {
    std::lock_guard lock(q.mutex);
    batch.swap(q.tasks);
    q.scheduled = false;
  }
  for (auto& task : batch) task();
  return G_SOURCE_REMOVE;
}

std::atomic<std::thread::id> main_id{};

}  // namespace

void post_to_main(std::move_only_function<void()> task) {
  auto& q = queue();
  bool schedule = false;
  {
    std::lock_guard lock(q.mutex);
    q.tasks.push_back(std::move(task));
    schedule = !std::exchange(q.scheduled, true);
  }
  // Attached to the default context, which only the main thread iterates.
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
}

bool on_main_thread() { return main_id.load() == std::this_thread::get_id(); }
void set_main_thread() { main_id.store(std::this_thread::get_id()); }

}  // namespace velmora::host
