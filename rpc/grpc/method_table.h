// The registered services, looked up by the service and method names of a call's path.
#pragma once

#include <map>
#include <string>
#include <string_view>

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

 private:
  std::map<std::string, std::map<std::string, UnaryHandler, std::less<>>, std::less<>> services_;
};

}  // namespace rpc
