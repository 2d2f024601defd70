// The in-process registry of named interface events.
#include "quendal/interface_events.h"

#include <map>
#include <mutex>
#include <string>

namespace {

// Holders own the events; the registry only finds them while someone holds one.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<platform::Event>, std::less<>> events;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // outlives threads still running at exit
  return *registry;
}

std::string EventName(std::string_view prefix, std::string_view interface_name) {
  std::string name;
  name.reserve(prefix.size() + interface_name.size());
  name.append(prefix).append(interface_name);
  return name;
}

}  // namespace

InterfaceEvent CreateEventForInterface(std::string_view prefix, std::string_view interface_name) {
  Registry& registry = TheRegistry();
  std::string name = EventName(prefix, interface_name);
  std::lock_guard lock(registry.mutex);
  auto& slot = registry.events[name];
  if (InterfaceEvent existing = slot.lock()) return existing;
  auto event = std::make_shared<platform::Event>(false);
  if (event->fd() < 0) return nullptr;  // out of descriptors
  slot = event;
  // Sessions come and go under new names; drop the entries whose events are gone.
  for (auto it = registry.events.begin(); it != registry.events.end();) {
    it = it->second.expired() ? registry.events.erase(it) : std::next(it);
  }
  return event;
}

InterfaceEvent OpenEventForInterface(std::string_view prefix, std::string_view interface_name) {
  Registry& registry = TheRegistry();
  std::string name = EventName(prefix, interface_name);
  std::lock_guard lock(registry.mutex);
  auto it = registry.events.find(name);
  if (it == registry.events.end()) return nullptr;
  return it->second.lock();
}

void SetEventForInterface(std::string_view prefix, std::string_view interface_name) {
  if (InterfaceEvent event = OpenEventForInterface(prefix, interface_name)) event->Set();
}
