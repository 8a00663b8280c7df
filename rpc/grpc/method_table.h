// The registered services, looked up by the service and method names of a call's path.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "rpc/service.h"

namespace rpc {

class MethodTable {
 public:
  void add(Service service);

  struct Lookup {
    bool serviceFound = false;
    const UnaryHandler* handler = nullptr;  // null when the service or the method is unknown
  };
  // Byte-for-byte, case-sensitive.
  [[nodiscard]] Lookup find(std::string_view service, std::string_view method) const;
  // The handler of a call's whole path, "/service/method"; null for any other path, which find()
  // then tells apart. One hash of the path, for every call.
  [[nodiscard]] const UnaryHandler* findPath(std::string_view path) const {
    const auto found = paths_.find(path);
    return found == paths_.end() ? nullptr : found->second;
  }

 private:
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const noexcept {
      return std::hash<std::string_view>{}(path);
    }
  };
  std::map<std::string, std::map<std::string, UnaryHandler, std::less<>>, std::less<>> services_;
  // The handlers above (their nodes stay put), by path.
  std::unordered_map<std::string, const UnaryHandler*, PathHash, std::equal_to<>> paths_;
};

}  // namespace rpc
