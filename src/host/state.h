#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <typeindex>

namespace velmora::host {

// Managed state: at most one value per type, handed to commands by type.
class StateMap {
 public:
  // False when a value of this type is managed already; the new one is then dropped.
  template <class T>
  bool manage(T value) {
    return values_.try_emplace(typeid(T), std::make_shared<T>(std::move(value))).second;
  }
  template <class T>
  T* try_get() const {
    auto it = values_.find(typeid(T));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  // The caller relies on the value being managed; its absence is a broken invariant.
  template <class T>
  T& get() const {
    if (T* value = try_get<T>()) return *value;
    std::fputs("broken invariant: state requested that is not managed\n", stderr);
    std::abort();
  }

 private:
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace velmora::host
